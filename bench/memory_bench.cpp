// The peak memory of a HEX file of many tiny records: 1-byte data records,
// each 14 bytes of text, the worst case for what is held per record. Each
// path runs in a child process of its own, whose peak resident size
// (ru_maxrss) is printed with its ratio to the file's size:
//   load                the flash library's vellix_file_load
//   load and flash      the same, then vellix_flash over its simulated device
//   flasher flash       vellix --simulate flash FILE
//   flasher --dry-run   vellix --simulate flash --dry-run FILE
// The goal is at most 3x the file's size for each.
//
//   vellix_bench_memory [--mib N] [--large] [--vellix PATH]
//
// --mib sets the file's size (default 24 MiB); --large makes it as large as
// a simulated device's 16 MiB of flash holds in 1-byte records (about 224
// MiB). Google Benchmark's options are taken and ignored, so that the
// benchmarks' runner can start it like the others.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "vellix/vellix_flash.h"
#include "vellix/vellix_flash_sim.h"

namespace {

constexpr std::uint64_t kSimulatedFlash = 16ull << 20;  // the most a simulated device holds
constexpr std::uint64_t kLineBytes = 14;                // ":01AAAA00DDCC\n"

void hexByte(std::string& out, unsigned b) {
    static const char digits[] = "0123456789ABCDEF";
    out += digits[(b >> 4) & 15];
    out += digits[b & 15];
}

void record(std::string& out, unsigned type, unsigned offset, const unsigned char* data, unsigned n) {
    out += ':';
    unsigned sum = n + (offset >> 8) + (offset & 0xFF) + type;
    hexByte(out, n);
    hexByte(out, offset >> 8);
    hexByte(out, offset & 0xFF);
    hexByte(out, type);
    for (unsigned i = 0; i < n; ++i) {
        hexByte(out, data[i]);
        sum += data[i];
    }
    hexByte(out, (0x100 - (sum & 0xFF)) & 0xFF);
    out += '\n';
}

// About `bytes` of 1-byte records from address 0, an extended linear address
// record at each 64 KiB; written in pieces, so that this process holds little
// when it forks. The data bytes written.
std::uint64_t writeFile(const std::string& path, std::uint64_t bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        std::perror(path.c_str());
        std::exit(1);
    }
    std::string piece;
    std::uint64_t written = 0, address = 0;
    while (written + piece.size() + kLineBytes + 28 <= bytes && address < kSimulatedFlash) {
        if ((address & 0xFFFF) == 0) {
            const unsigned char upper[2] = {static_cast<unsigned char>(address >> 24),
                                            static_cast<unsigned char>(address >> 16)};
            record(piece, 4, 0, upper, 2);
        }
        const auto b = static_cast<unsigned char>(address * 7 + (address >> 8));
        record(piece, 0, static_cast<unsigned>(address & 0xFFFF), &b, 1);
        ++address;
        if (piece.size() > (1u << 20)) {
            std::fwrite(piece.data(), 1, piece.size(), f);
            written += piece.size();
            piece.clear();
        }
    }
    piece += ":00000001FF\n";
    std::fwrite(piece.data(), 1, piece.size(), f);
    if (std::fclose(f) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    return address;
}

// The flash library's paths, run in the child.
// The simulated device holds the file's data, in whole 64 KiB: no more, so
// that its own memory is not taken for the host's.
std::uint64_t mapBytes(std::uint64_t records) { return (records + 0xFFFF) & ~std::uint64_t{0xFFFF}; }

int libraryChild(const std::string& path, std::uint64_t map, bool flash) {
    vellix_file* file = nullptr;
    if (vellix_file_new(&file) != VELLIX_OK) return 10;
    if (vellix_file_load(file, path.c_str(), 0) != VELLIX_OK) {
        std::fprintf(stderr, "load: %s\n", vellix_file_message(file));
        return 11;
    }
    if (flash) {
        vellix_session* s = nullptr;
        if (vellix_simulation_set_memory_map(0, static_cast<unsigned>(map)) != VELLIX_OK) return 12;
        if (vellix_session_new(&s) != VELLIX_OK) return 13;
        if (vellix_open(s, nullptr, 0, 0) != VELLIX_OK || vellix_flash(s, file, 0, nullptr, nullptr) != VELLIX_OK) {
            std::fprintf(stderr, "flash: %s\n", vellix_session_message(s));
            return 14;
        }
        vellix_session_free(s);
    }
    vellix_file_free(file);
    return 0;
}

struct Peak {
    bool ok = false;
    long kib = 0;
};

// Runs `body` in a child; its peak resident size.
template <class Body>
Peak inChild(Body&& body) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return {};
    if (pid == 0) _exit(body());
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    return Peak{WIFEXITED(status) && WEXITSTATUS(status) == 0, usage.ru_maxrss};
}

Peak flasher(const std::string& vellix, const std::string& path, std::uint64_t map, bool dryRun) {
    return inChild([&] {
        std::vector<std::string> args = {vellix, "--simulate", "--map", "0:" + std::to_string(map >> 10) + "K",
                                         "--quiet", "flash", path};
        if (dryRun) args.push_back("--dry-run");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (std::freopen("/dev/null", "w", stdout) == nullptr) return 20;
        execv(vellix.c_str(), argv.data());
        return 21;
    });
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t mib = 24;
    std::string vellix = VELLIX_CLI;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--mib" && i + 1 < argc) {
            mib = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--large") {
            mib = (kSimulatedFlash * kLineBytes) >> 20;
        } else if (a == "--vellix" && i + 1 < argc) {
            vellix = argv[++i];
        } else if (a.rfind("--benchmark_", 0) != 0) {
            std::fprintf(stderr, "usage: vellix_bench_memory [--mib N] [--large] [--vellix PATH]\n");
            return 2;
        }
    }
    std::error_code ec;
    std::string dir = (std::filesystem::temp_directory_path(ec) / "vellix-bench-memory-XXXXXX").string();
    if (ec || mkdtemp(dir.data()) == nullptr) {
        std::perror("a folder for the file");
        return 1;
    }
    const std::string path = dir + "/tiny-records.hex";
    const std::uint64_t records = writeFile(path, mib << 20);
    const auto fileBytes = static_cast<double>(std::filesystem::file_size(path));
    const std::uint64_t map = mapBytes(records);

    std::printf("memory for a HEX file of %llu 1-byte records, %.1f MiB, on a simulated device of %llu KiB "
                "(peak resident size of each path)\n",
                static_cast<unsigned long long>(records), fileBytes / (1 << 20),
                static_cast<unsigned long long>(map >> 10));
    const Peak idle = inChild([] { return 0; });
    std::printf("  %-22s %9.1f MiB\n", "this program at rest", idle.kib / 1024.0);
    struct Path {
        const char* name;
        Peak peak;
    };
    const Path paths[] = {
        {"load", inChild([&] { return libraryChild(path, map, false); })},
        {"load and flash", inChild([&] { return libraryChild(path, map, true); })},
        {"flasher flash", flasher(vellix, path, map, false)},
        {"flasher --dry-run", flasher(vellix, path, map, true)},
    };
    bool ok = true;
    for (const Path& p : paths) {
        if (!p.peak.ok) {
            std::printf("  %-22s failed\n", p.name);
            ok = false;
            continue;
        }
        std::printf("  %-22s %9.1f MiB  %5.2fx the file\n", p.name, p.peak.kib / 1024.0,
                    p.peak.kib * 1024.0 / fileBytes);
    }
    std::filesystem::remove_all(dir, ec);
    return ok ? 0 : 1;
}
