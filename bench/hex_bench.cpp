// What checking a large Intel HEX file costs: the time of parseHexFile and
// the peak heap while it runs (the text itself included), for files of 1, 10
// and (with --large) 100 MB of valid 16-byte records, as linkers write them;
// and a file whose every record overlaps the one before it, the worst case
// for the overlap check. Then what loading a file costs the flasher, which
// also builds the send plan. And what the check costs with the SHA-256 of
// the text as well, as the flasher makes both (their ratio: hashing should
// add no more than a tenth), and the CRC-32 of the image's share of it.
//
//   vellix_bench_hex [--large] [benchmark options]
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "digest/sha256.h"
#include "flash/hex_file.h"
#include "flash/image.h"
#include "flash/send_plan.h"

// Every allocation counted as the heap holds it (the allocator's own rounding
// and header included), so that a run's peak is known exactly.
namespace {
std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* countedAlloc(std::size_t n) {
    auto* p = static_cast<unsigned char*>(std::malloc(n + kHeader));
    if (p == nullptr) return nullptr;
    n = malloc_usable_size(p) + sizeof(std::size_t);
    std::memcpy(p, &n, sizeof n);
    const std::size_t now = liveBytes.fetch_add(n) + n;
    std::size_t peak = peakBytes.load();
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
    }
    return p + kHeader;
}

void countedFree(void* q) {
    if (q == nullptr) return;
    auto* p = static_cast<unsigned char*>(q) - kHeader;
    std::size_t n;
    std::memcpy(&n, p, sizeof n);
    liveBytes.fetch_sub(n);
    std::free(p);
}
}  // namespace

void* operator new(std::size_t n) {
    if (void* p = countedAlloc(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return countedAlloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return countedAlloc(n); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, std::size_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { countedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { countedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { countedFree(p); }

namespace {

using namespace vellix::flash;

std::string recordLine(std::uint8_t type, std::uint16_t offset, const std::uint8_t* data, std::size_t n) {
    HexRecord r{0, type, offset, std::vector<std::uint8_t>(data, data + n)};
    return recordText(r) + "\n";
}

// About `bytes` of text: 16-byte data records from 0, an extended linear
// address record at each 64 KiB window.
std::string validFile(std::size_t bytes) {
    std::string text;
    text.reserve(bytes + 64);
    std::uint8_t data[16];
    std::uint32_t address = 0;
    std::uint32_t seed = 1;
    while (text.size() < bytes) {
        if ((address & 0xFFFF) == 0) {
            const std::uint8_t upper[2] = {static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16)};
            text += recordLine(kExtendedLinear, 0, upper, 2);
        }
        for (auto& b : data) b = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
        text += recordLine(kData, static_cast<std::uint16_t>(address & 0xFFFF), data, sizeof data);
        address += sizeof data;
    }
    return text + ":00000001FF\n";
}

// `records` 16-byte records, each starting 8 bytes after the one before.
std::string overlappingFile(std::size_t records) {
    std::string text;
    std::uint8_t data[16] = {};
    std::uint32_t address = 0;
    for (std::size_t i = 0; i < records; ++i) {
        if ((address & 0xFFFF) < 8) {
            const std::uint8_t upper[2] = {static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16)};
            text += recordLine(kExtendedLinear, 0, upper, 2);
        }
        text += recordLine(kData, static_cast<std::uint16_t>(address & 0xFFFF), data, sizeof data);
        address += 8;
    }
    return text + ":00000001FF\n";
}

// The most heap one call holds at once, beyond what was live before it.
template <class F>
std::size_t peakOf(F&& f) {
    const std::size_t before = liveBytes.load();
    peakBytes.store(before);
    f();
    return peakBytes.load() - before;
}

void report(benchmark::State& state, const std::string& text, std::size_t peak) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["input_MB"] = static_cast<double>(text.size()) / 1e6;
    state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
    state.counters["peak_x_input"] = static_cast<double>(peak) / static_cast<double>(text.size());
}

void BM_ValidateValid(benchmark::State& state) {
    const std::string text = validFile(static_cast<std::size_t>(state.range(0)) * 1000 * 1000);
    std::size_t peak = 0;
    for (auto _ : state) {
        peak = peakOf([&] {
            const ParseResult r = parseHexFile(text, nullptr);
            if (!r.ok()) state.SkipWithError("the generated file does not validate");
            benchmark::DoNotOptimize(r.file.dataBytes);
        });
    }
    report(state, text, text.size() + peak);  // the text is held while it is checked
}

void BM_ValidateOverlapping(benchmark::State& state) {
    const std::string text = overlappingFile(static_cast<std::size_t>(state.range(0)));
    std::size_t peak = 0;
    for (auto _ : state) {
        peak = peakOf([&] {
            const ParseResult r = parseHexFile(text, nullptr);
            if (r.ok()) state.SkipWithError("the overlaps were not found");
            benchmark::DoNotOptimize(r.errors.size());
        });
    }
    report(state, text, text.size() + peak);
}

// As the flasher loads a file: the text (copied in, as if read) until it is
// checked, then the file and its send plan.
void BM_ValidateAndPlan(benchmark::State& state) {
    const std::string text = validFile(static_cast<std::size_t>(state.range(0)) * 1000 * 1000);
    std::size_t peak = 0;
    for (auto _ : state) {
        peak = peakOf([&] {
            std::string copy = text;
            ParseResult r = parseHexFile(copy, nullptr);
            std::string().swap(copy);
            const SendPlan plan = planFileRecords(r.file);
            benchmark::DoNotOptimize(plan.records.size());
        });
    }
    report(state, text, peak);
}

// The check as the flasher makes it (the file checked, its image's CRC-32),
// then the same with the text's SHA-256 beside it, as the hosts hash, and
// the hash alone; each timed on its own within one iteration, so that all
// see the same machine.
void BM_CheckAndHash(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const std::string text = validFile(static_cast<std::size_t>(state.range(0)) * 1000 * 1000);
    double check = 0, crc = 0, checkAndHash = 0, hash = 0;
    auto checkOnce = [&](double* crcTime) {
        const ParseResult r = parseHexFile(text, nullptr);
        if (!r.ok()) state.SkipWithError("the generated file does not validate");
        const auto t = Clock::now();
        benchmark::DoNotOptimize(imageCrc32(r.file.image));
        if (crcTime != nullptr) *crcTime += std::chrono::duration<double>(Clock::now() - t).count();
    };
    for (auto _ : state) {
        const auto t0 = Clock::now();
        checkOnce(&crc);
        const auto t1 = Clock::now();
        const auto digest = vellix::digest::sha256Beside(text, [&] { checkOnce(nullptr); });
        const auto t2 = Clock::now();
        if (!digest) state.SkipWithError("the system computed no SHA-256");
        benchmark::DoNotOptimize(digest);
        const auto t3 = Clock::now();
        benchmark::DoNotOptimize(vellix::digest::sha256(text));
        const auto t4 = Clock::now();
        check += std::chrono::duration<double>(t1 - t0).count();
        checkAndHash += std::chrono::duration<double>(t2 - t1).count();
        hash += std::chrono::duration<double>(t4 - t3).count();
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["input_MB"] = static_cast<double>(text.size()) / 1e6;
    state.counters["check_ms"] = 1e3 * check / n;
    state.counters["crc32_ms"] = 1e3 * crc / n;
    state.counters["sha256_alone_ms"] = 1e3 * hash / n;
    state.counters["check_sha256_ms"] = 1e3 * checkAndHash / n;
    state.counters["ratio"] = checkAndHash / check;
}

}  // namespace

int main(int argc, char** argv) {
    bool large = false;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--large") == 0) large = true;
        else args.push_back(argv[i]);
    }
    int n = static_cast<int>(args.size());
    std::vector<std::int64_t> sizes{1, 10};
    if (large) sizes.push_back(100);
    for (std::int64_t mb : sizes) {
        benchmark::RegisterBenchmark("ValidateValid/MB", BM_ValidateValid)->Arg(mb)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("ValidateAndPlan/MB", BM_ValidateAndPlan)->Arg(mb)->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("CheckAndHash/MB", BM_CheckAndHash)->Arg(10)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ValidateOverlapping/records", BM_ValidateOverlapping)
        ->Arg(large ? 640000 : 40000)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
