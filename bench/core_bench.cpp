// CPU cost per record: the core path alone (text to frame to judged reply,
// no platform), and the whole export over the simulated world. Both are set
// against the 2 ms one request and reply take on a full-speed USB interrupt
// endpoint (1 ms frames, one report each way).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "protocol/commands.h"
#include "protocol/record_text.h"
#include "sim/world.h"
#include "vellix/vellix.h"

namespace {

using namespace vellix;

constexpr double kWireSecondsPerRecord = 2e-3;

// Sixteen data bytes, the usual record length of linkers' HEX output.
const char* const kRecord = ":10010000214601360121470136007EFE09D2190140\r\n";

void BM_CoreRecordPath(benchmark::State& state) {
    Packet reply{};
    buildCommandRequest(reply, BootCommand::FlashRecord);  // the device's acknowledgement
    for (auto _ : state) {
        RecordText text;
        Packet request;
        bool ok = copyRecordText(kRecord, text) && buildRecordRequest(request, text) == RecordBuild::Ok;
        ok = ok && acceptReply(reply, code(BootCommand::FlashRecord));
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(request);
    }
}
BENCHMARK(BM_CoreRecordPath);

// Acknowledges whatever it is sent, so the benchmark measures the host.
class AckDevice : public sim::Device {
public:
    void onOutputReport(sim::World& world, sim::InterfaceId self, const sim::Report& report) override {
        sim::Packet64 ack{};
        ack[0] = 0x01;
        ack[1] = report[2];
        world.sendInput(self, ack);
    }
};

void BM_ExportRecordOverSimulatedWorld(benchmark::State& state) {
    sim::world().reset();
    sim::world().attach(sim::InterfaceSpec{u"mouse", 0x046D, 0xC077, 0x0100, nullptr, {}});
    sim::world().attachBootloader(std::make_shared<AckDevice>());
    for (auto _ : state) {
        benchmark::DoNotOptimize(DLL_FlashHexRecord(kRecord));  // the world's logs keep only their latest entries
    }
    sim::world().reset();
}
BENCHMARK(BM_ExportRecordOverSimulatedWorld);

// The console table, then each result set against the wire's 2 ms.
class WireReporter : public benchmark::ConsoleReporter {
public:
    WireReporter() : ConsoleReporter(OO_Tabular) {}  // no colour codes: the output mostly lands in logs
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const double ns = run.GetAdjustedCPUTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            std::printf("  %s: %.0f ns CPU per record, %.4f%% of the %.0f ms a record takes on the wire\n",
                        run.benchmark_name().c_str(), ns, 100.0 * ns * 1e-9 / kWireSecondsPerRecord,
                        kWireSecondsPerRecord * 1e3);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    WireReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
