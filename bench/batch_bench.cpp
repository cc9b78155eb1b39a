// `flash --all` as users run it: the flasher flashes the sample into 1, 2,
// 4 and 8 simulated devices at once, each on its own thread and its own bus
// time (the full-speed USB model of sim/usb_timing.h), a child process a
// run. Printed: the simulated time of the longest board's flash against
// one device's (the goal is at most 1.3x for 8), and the host CPU the
// child takes per run (every thread's, the simulated world's and devices'
// included) and its wall time.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Run {
    bool ok = false;
    double simulatedSeconds = 0;  // the longest board's flash
    double cpuMs = 0;
    double wallMs = 0;
};

// `vellix --simulate --sim-devices N --json flash --all FILE` in a child;
// its report read from its standard output.
Run flashAll(const std::string& vellix, unsigned devices) {
    Run run;
    int out[2];
    if (pipe(out) != 0) return run;
    std::fflush(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        return run;
    }
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        std::string count = std::to_string(devices);
        std::vector<std::string> args = {vellix, "--simulate", "--sim-devices", count, "--json", "flash", "--all",
                                         VELLIX_SAMPLE_HEX};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(vellix.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char piece[4096];
    for (ssize_t n; (n = read(out[0], piece, sizeof piece)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(piece, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    run.wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    run.cpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    const nlohmann::json report = nlohmann::json::parse(text, nullptr, false);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || report.is_discarded() || !report.contains("boards") ||
        report["boards"].size() != devices)
        return run;
    for (const auto& board : report["boards"])
        run.simulatedSeconds = std::max(run.simulatedSeconds, board.value("seconds", 0.0));
    run.ok = true;
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    std::string vellix = VELLIX_CLI;
    int repeats = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--vellix" && i + 1 < argc) {
            vellix = argv[++i];
        } else if (a == "--repeats" && i + 1 < argc) {
            repeats = std::max(1, std::atoi(argv[++i]));
        } else if (a.rfind("--benchmark_", 0) != 0) {  // as the suite runs every benchmark
            std::fprintf(stderr, "usage: vellix_bench_batch [--repeats N] [--vellix PATH]\n");
            return 2;
        }
    }
    std::printf("batch: flash --all of the sample on N simulated full-speed devices at once (best of %d)\n", repeats);
    double one = 0;
    bool ok = true;
    for (const unsigned devices : {1u, 2u, 4u, 8u}) {
        Run best;
        for (int r = 0; r < repeats; ++r) {
            const Run run = flashAll(vellix, devices);
            if (!run.ok) {
                best = run;
                break;
            }
            if (!best.ok || run.cpuMs < best.cpuMs) best = run;
        }
        if (!best.ok) {
            std::printf("  %u device(s): failed\n", devices);
            ok = false;
            continue;
        }
        if (one == 0) one = best.simulatedSeconds;
        std::printf("  %u device(s): %.3f s simulated (%.2fx one device's); host: %.1f ms CPU, %.1f ms wall\n", devices,
                    best.simulatedSeconds, one > 0 ? best.simulatedSeconds / one : 0.0, best.cpuMs, best.wallMs);
    }
    std::fflush(stdout);
    return ok ? 0 : 1;
}
