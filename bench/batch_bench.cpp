// A production line's `flash --all`: 1, 2, 4 and 8 simulated devices flashed
// at once, each on its own thread and its own bus time (the full-speed USB
// model of sim/usb_timing.h), the sample as the file's records. Printed: the
// simulated time of the whole run against one device's (the goal is at most
// 1.3x for 8), and the host CPU the process takes per run (every thread's,
// the simulated world's and devices' included).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cli/board_flash.h"
#include "cli/batch_run.h"
#include "cli/output.h"
#include "sim/simulated_system.h"
#include "flash/hex_file.h"
#include "flash/send_plan.h"
#include "sim/world.h"

namespace {

using namespace vellix;
using namespace vellix::flash;
using namespace vellix::cli;

const HexFile& sample() {
    static const HexFile file = [] {
        std::ifstream in(VELLIX_SAMPLE_HEX, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ParseResult parsed = parseHexFile(text, nullptr);
        if (!parsed.ok()) {
            std::fprintf(stderr, "batch_bench: the sample does not parse\n");
            std::exit(1);
        }
        return std::move(parsed.file);
    }();
    return file;
}

void flashAllOnce(benchmark::State& state) {
    const auto devices = static_cast<std::uint32_t>(state.range(0));
    const std::vector<HexRecord> records = planFileRecords(sample()).records;
    std::uint64_t simulatedUs = 0;
    for (auto _ : state) {
        Scenario options;
        options.devices = devices;
        SimulatedSystem system(options);
        BatchSetup s;
        s.ops = &system.ops();
        s.clock = system.clock();
        s.sim = &system;
        s.records = &records;
        s.image = &sample().image;
        s.options = FlashOptions{true, false, 1};
        s.file = "sample";
        Console console(false, true, false);
        Report whole;
        std::vector<BoardResult> boards;
        const std::uint64_t start = sim::world().nowUs();
        const int code = flashAll(s, console, whole, boards);
        simulatedUs = sim::world().nowUs() - start;
        if (code != 0 || boards.size() != devices) state.SkipWithError("a device was not flashed");
    }
    state.counters["simulated_s"] = static_cast<double>(simulatedUs) / 1e6;
    state.counters["devices"] = devices;
}

class BatchReporter : public benchmark::ConsoleReporter {
public:
    bool ReportContext(const Context&) override {
        std::printf("line: flash --all of the sample on N simulated full-speed devices at once\n");
        return true;
    }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;
            if (run.error_occurred) {
                std::printf("  %s failed: %s\n", run.run_name.str().c_str(), run.error_message.c_str());
                continue;
            }
            const double seconds = run.counters.at("simulated_s").value;
            if (one_ == 0) one_ = seconds;
            const double unit = benchmark::GetTimeUnitMultiplier(run.time_unit);
            std::printf("  %.0f device(s): %.3f s simulated (%.2fx one device's); host: %.1f ms CPU, %.1f ms wall\n",
                        run.counters.at("devices").value, seconds, one_ > 0 ? seconds / one_ : 0.0,
                        run.GetAdjustedCPUTime() / unit * 1e3, run.GetAdjustedRealTime() / unit * 1e3);
        }
    }
    void Finalize() override { std::fflush(stdout); }

private:
    double one_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("devices", flashAllOnce)
        ->Arg(1)
        ->Arg(2)
        ->Arg(4)
        ->Arg(8)
        ->MeasureProcessCPUTime()
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    BatchReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
