// How close a flash comes to the wire's limit, in simulated USB time: the
// simulated device keeps a full-speed device's time (sim/usb_timing.h), so
// the rate is the one such a device would give. Data bytes per second from
// the first record sent to the last record's reply, against the 54,000 B/s
// that full frames carry, for the sample and a 256 KiB image of random data,
// each sent as the file's records, packed, and packed with 2 and 4 requests
// in flight. Beside each, the host CPU per record of the whole flash (the
// simulated world's and device's included).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "sim/simulated_system.h"
#include "flash/hex_file.h"
#include "flash/image.h"
#include "flash/send_plan.h"
#include "host/session.h"
#include "sim/usb_timing.h"

namespace {

using namespace vellix;
using namespace vellix::flash;
using vellix::sim::Scenario;
using vellix::sim::SimulatedSystem;
using vellix::sim::WireSpan;

struct Image {
    const char* name;
    HexFile file;
};

HexFile parse(const std::string& text, const char* what) {
    ParseResult parsed = parseHexFile(text, nullptr);
    if (!parsed.ok()) {
        std::fprintf(stderr, "wire_bench: %s does not parse\n", what);
        std::exit(1);
    }
    return std::move(parsed.file);
}

const Image& sample() {
    static const Image image = [] {
        std::ifstream in(VELLIX_SAMPLE_HEX, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return Image{"sample", parse(text, VELLIX_SAMPLE_HEX)};
    }();
    return image;
}

// 256 KiB of random bytes from address 0, as 16-byte records: the whole of
// the simulated device's memory.
const Image& random256k() {
    static const Image image = [] {
        std::mt19937 rng(16);
        std::vector<std::uint8_t> bytes(256 * 1024);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        return Image{"random 256 KiB", parse(toIntelHex({ImageRun{0, bytes}}), "the random image")};
    }();
    return image;
}

struct Way {
    const char* name;
    bool pack;
    std::uint32_t window;
};

struct Figures {
    double bytesPerSecond = 0;
    double cpuPerRecordUs = 0;
};

void flashOnce(benchmark::State& state, const Image* image, Way way) {
    const std::vector<HexRecord> records =
        way.pack ? planPackedRecords(image->file).records : planFileRecords(image->file).records;
    const sim::UsbTiming timing;
    double wireSeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Scenario options;
        options.usb = timing;
        SimulatedSystem system(options);
        WireSpan span;
        Session session(system.ops(), SessionLimits{}, system.clock(), &span, nullptr);
        if (session.open(0, false).status != OpenStatus::Opened) state.SkipWithError("no simulated device");
        state.ResumeTiming();
        const FlashReport report = session.flash(records, FlashOptions{true, false, way.window});
        state.PauseTiming();
        if (!report.ok() || report.dataBytes != image->file.dataBytes) state.SkipWithError("flash failed");
        wireSeconds = span.recordSeconds();
        state.ResumeTiming();
    }
    state.counters["records"] = static_cast<double>(records.size());
    state.counters["bytes_per_second"] = wireSeconds > 0 ? static_cast<double>(image->file.dataBytes) / wireSeconds : 0;
}

// No table: one line per image and way.
class WireReporter : public benchmark::ConsoleReporter {
public:
    bool ReportContext(const Context&) override {
        std::printf("wire: simulated full-speed USB, data bytes per second from the first record sent to the last "
                    "reply, against %s B/s\n",
                    grouped(sim::wireLimitBytesPerSecond(sim::UsbTiming{})).c_str());
        return true;
    }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;
            if (run.error_occurred) {
                std::printf("  %-40s failed: %s\n", run.run_name.function_name.c_str(), run.error_message.c_str());
                continue;
            }
            const double cpuSeconds = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            const double rate = run.counters.at("bytes_per_second").value;
            std::printf("  %-40s %s, %.2f us host CPU per record\n", run.run_name.function_name.c_str(),
                        rateOfWire(rate, sim::wireLimitBytesPerSecond(sim::UsbTiming{})).c_str(),
                        cpuSeconds / run.counters.at("records").value * 1e6);
        }
    }
    void Finalize() override { std::fflush(stdout); }

private:
    static std::string grouped(double v) {
        std::string digits = std::to_string(static_cast<long long>(v + 0.5));
        std::string out;
        for (std::size_t i = 0; i < digits.size(); ++i) {
            if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
            out += digits[i];
        }
        return out;
    }
    static std::string rateOfWire(double rate, double limit) {
        char text[64];
        std::snprintf(text, sizeof text, "%7s B/s (%4.1f %% of the wire limit)", grouped(rate).c_str(),
                      100.0 * rate / limit);
        return text;
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const Way ways[] = {{"file records", false, 1},
                        {"--pack", true, 1},
                        {"--pack --window 2", true, 2},
                        {"--pack --window 4", true, 4}};
    for (const Image* image : {&sample(), &random256k()})
        for (const Way& way : ways)
            benchmark::RegisterBenchmark((std::string(image->name) + ", " + way.name).c_str(), flashOnce, image, way)
                ->Unit(benchmark::kMillisecond);
    WireReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
