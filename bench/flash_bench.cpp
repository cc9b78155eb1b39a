// Host time per record of a whole flash of the sample over the simulated
// world (the strict bootloader, on the virtual clock, so the device costs no
// waiting): through the engine's session over a single link (what the
// flasher and every host of the engine run), and through the exports, which
// enumerate and open the device again for every record. Also the sample
// packed, for the round trips --pack saves. And the same flash through the
// session machine and its blocking driver alone, window 1 and 4, and
// through the flash library's C interface (its simulated twin, loaded as a
// host loads it: the checked file, one session, one link).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "sim/simulated_system.h"
#include "device/device_search.h"
#include "flash/hex_file.h"
#include "host/link_driver.h"
#include "flash/record_plan.h"
#include "flash/send_plan.h"
#include "host/session.h"
#include "vellix/vellix.h"
#include "vellix/vellix_flash.h"
#include "vellix/vellix_flash_sim.h"

namespace {

using namespace vellix;
using namespace vellix::flash;
using vellix::sim::Scenario;
using vellix::sim::SimulatedSystem;

struct Plan {
    std::vector<HexRecord> records;
    std::vector<std::string> texts;
};

Plan load(bool packed) {
    std::ifstream in(VELLIX_SAMPLE_HEX, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const ParseResult parsed = parseHexFile(text, nullptr);
    if (!parsed.ok()) {
        std::fprintf(stderr, "flash_bench: cannot read the sample %s\n", VELLIX_SAMPLE_HEX);
        std::exit(1);
    }
    Plan plan;
    plan.records = packed ? planPackedRecords(parsed.file).records : planFileRecords(parsed.file).records;
    for (const HexRecord& r : plan.records) plan.texts.push_back(recordText(r));
    return plan;
}

const Plan& filePlan() {
    static const Plan plan = load(false);
    return plan;
}

const Plan& packedPlan() {
    static const Plan plan = load(true);
    return plan;
}

using Seconds = std::chrono::duration<double>;

// The engine's Session, one open: erase, every record, the version.
void flashOverOneLink(benchmark::State& state, const Plan& plan) {
    std::size_t trips = 0;
    for (auto _ : state) {
        SimulatedSystem system{Scenario{}};
        const auto start = std::chrono::steady_clock::now();
        Session session(system.ops(), SessionLimits{}, system.clock(), nullptr, nullptr);
        if (session.open(0, false).status != OpenStatus::Opened) state.SkipWithError("no simulated device");
        const FlashReport report = session.flash(plan.records, FlashOptions{});
        if (!report.ok() || report.acknowledged != plan.records.size()) state.SkipWithError("flash failed");
        trips = session.roundTrips();
        state.SetIterationTime(Seconds(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["records"] = static_cast<double>(plan.records.size());
    state.counters["round_trips"] = static_cast<double>(trips);
}

// The session machine over the blocking driver: the same search and open as
// Session::open, the plan built, then the run.
void flashThroughMachine(benchmark::State& state, const Plan& plan, std::uint32_t window) {
    std::size_t trips = 0;
    for (auto _ : state) {
        SimulatedSystem system{Scenario{}};
        const auto start = std::chrono::steady_clock::now();
        const LinkContext ctx{&system.ops(), kReadTimeoutMs, kEraseReadTimeoutMs, kWriteAttemptTimeoutMs,
                              EventSink{nullptr, nullptr}};
        ListedDevice found[16];
        searchDevices(ctx, found, 16);
        DeviceLink link{};
        openLink(link, ctx);
        if (findDevice(link, ctx) == 0) state.SkipWithError("no simulated device");
        std::vector<PlanStep> steps;
        if (!planFromRecords(plan.records, PlanOptions{}, steps)) state.SkipWithError("no memory");
        SessionMachine machine(steps, MachineOptions{window, ctx.readTimeoutMs, ctx.eraseReadTimeoutMs});
        const LinkRun run = runOverLink(machine, link, ctx);
        closeLink(link, ctx);
        if (!run.report.ok() || run.report.acknowledged != plan.records.size()) state.SkipWithError("flash failed");
        trips = run.repliesRead;
        state.SetIterationTime(Seconds(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["records"] = static_cast<double>(plan.records.size());
    state.counters["round_trips"] = static_cast<double>(trips);
}

// The exports: every command finds and opens the device anew.
void flashThroughExports(benchmark::State& state, const Plan& plan) {
    for (auto _ : state) {
        SimulatedSystem system{Scenario{}};
        const auto start = std::chrono::steady_clock::now();
        bool ok = DLL_EraseFlash();
        for (const std::string& text : plan.texts) ok = ok && DLL_FlashHexRecord(text.c_str());
        unsigned char version[3] = {};
        DLL_GetBootloaderVersion(version);
        if (!ok || version[0] == 0) state.SkipWithError("flash failed");
        state.SetIterationTime(Seconds(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["records"] = static_cast<double>(plan.records.size());
    state.counters["round_trips"] = static_cast<double>(plan.records.size() + 2);  // erase, records, version
}

// The C interface: a session on the twin's device, the sample loaded once.
void BM_FlashApi(benchmark::State& state) {
    vellix_file* file = nullptr;
    if (vellix_file_new(&file) != VELLIX_OK || vellix_file_load(file, VELLIX_SAMPLE_HEX, 0) != VELLIX_OK) {
        state.SkipWithError("cannot load the sample");
        vellix_file_free(file);
        return;
    }
    for (auto _ : state) {
        vellix_simulation_reset();
        const auto start = std::chrono::steady_clock::now();
        vellix_session* s = nullptr;
        if (vellix_session_new(&s) != VELLIX_OK || vellix_open(s, nullptr, 0, 0) != VELLIX_OK ||
            vellix_flash(s, file, 0, nullptr, nullptr) != VELLIX_OK)
            state.SkipWithError("flash failed");
        vellix_session_free(s);
        state.SetIterationTime(Seconds(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["records"] = static_cast<double>(vellix_file_record_count(file));
    state.counters["round_trips"] = static_cast<double>(vellix_file_record_count(file) + 2);  // erase, version
    vellix_file_free(file);
}

void BM_FlasherOneLink(benchmark::State& state) { flashOverOneLink(state, filePlan()); }
void BM_Exports(benchmark::State& state) { flashThroughExports(state, filePlan()); }
void BM_FlasherOneLinkPacked(benchmark::State& state) { flashOverOneLink(state, packedPlan()); }
void BM_MachineOneLink(benchmark::State& state) { flashThroughMachine(state, filePlan(), 1); }
void BM_MachineOneLinkPacked(benchmark::State& state) { flashThroughMachine(state, packedPlan(), 1); }
void BM_MachineWindow4(benchmark::State& state) { flashThroughMachine(state, filePlan(), 4); }
BENCHMARK(BM_FlasherOneLink)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MachineOneLink)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlashApi)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MachineOneLinkPacked)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MachineWindow4)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Exports)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlasherOneLinkPacked)->UseManualTime()->Unit(benchmark::kMillisecond);

// The console table, then the per-record figures and their ratio.
class PerRecordReporter : public benchmark::ConsoleReporter {
public:
    PerRecordReporter() : ConsoleReporter(OO_Tabular) {}  // no colour codes: the output mostly lands in logs
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const double flashSeconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            flash_[run.run_name.function_name] = flashSeconds;
            const double records = run.counters.at("records").value;
            perRecord_[run.run_name.function_name] = flashSeconds / records;
            roundTrips_[run.run_name.function_name] = static_cast<std::size_t>(run.counters.at("round_trips").value);
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        const Plan& plain = filePlan();
        const Plan& packed = packedPlan();
        std::printf("\nsample: %zu records as in the file, %zu packed\n", plain.records.size(), packed.records.size());
        for (const auto& [name, perRecord] : perRecord_)
            std::printf("  %-24s %8.2f us per record, %8.3f ms per flash, %zu round trips\n", name.c_str(),
                        perRecord * 1e6, flash_[name] * 1e3, roundTrips_[name]);
        if (perRecord_.count("BM_FlasherOneLink") && perRecord_.count("BM_Exports"))
            std::printf("  exports / flasher: %.1fx host time per record\n",
                        perRecord_["BM_Exports"] / perRecord_["BM_FlasherOneLink"]);
        if (perRecord_.count("BM_FlasherOneLink") && perRecord_.count("BM_FlashApi"))
            std::printf("  C interface / the engine's session: %.2fx host time per record\n",
                        perRecord_["BM_FlashApi"] / perRecord_["BM_FlasherOneLink"]);
        if (perRecord_.count("BM_FlasherOneLink") && perRecord_.count("BM_MachineOneLink"))
            std::printf("  machine + driver / the engine's session: %.2fx host time per record\n",
                        perRecord_["BM_MachineOneLink"] / perRecord_["BM_FlasherOneLink"]);
        if (roundTrips_.count("BM_FlasherOneLink") && roundTrips_.count("BM_FlasherOneLinkPacked"))
            std::printf("  --pack saves %zu of %zu round trips on the sample\n\n",
                        roundTrips_["BM_FlasherOneLink"] - roundTrips_["BM_FlasherOneLinkPacked"],
                        roundTrips_["BM_FlasherOneLink"]);
    }

private:
    std::map<std::string, double> perRecord_;
    std::map<std::string, double> flash_;
    std::map<std::string, std::size_t> roundTrips_;
};

// One untimed flash first: whichever case ran first would otherwise pay for
// the process's first allocations and cold caches.
void warmUp() {
    SimulatedSystem system{Scenario{}};
    Session session(system.ops(), SessionLimits{}, system.clock(), nullptr, nullptr);
    if (session.open(0, false).status == OpenStatus::Opened) session.flash(filePlan().records, FlashOptions{});
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    warmUp();
    PerRecordReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
