#include "flash/send_plan.h"

#include <algorithm>
#include <utility>

#include "protocol/commands.h"

namespace vellix::flash {
namespace {

constexpr std::uint64_t kWindow = 0x10000;  // what one 16-bit record offset reaches
// 59 record bytes, no escapes, fill a frame: more than 54 data bytes never fit.
constexpr std::size_t kMaxDataPerFrame = 54;
constexpr std::uint32_t kWordBytes = 4;  // devices program in words: parts start and end on words

// The end (exclusive) of the longest part from `start` that fits in one frame:
// `limit` itself, or else a word-aligned point before it. `address0` is the
// address of element 0, `make` builds the record for a [start, end) part.
template <class Make>
std::size_t partEnd(std::size_t start, std::size_t limit, std::uint64_t address0, Make&& make) {
    const std::size_t longest = std::min(limit, start + kMaxDataPerFrame);
    if (longest == limit && recordFits(make(start, limit))) return limit;
    std::uint64_t aligned = ((address0 + longest) / kWordBytes) * kWordBytes;
    if (aligned == address0 + limit) aligned -= kWordBytes;  // tried above
    for (; aligned > address0 + start; aligned -= kWordBytes) {
        const auto end = static_cast<std::size_t>(aligned - address0);
        if (recordFits(make(start, end))) return end;
    }
    // A word of data fits in any frame: not reached.
    return std::min(limit, start + 1);
}


void planFile(const HexFile& file, SendPlan& plan) {
    Addressing inFile;  // as the file's records set it
    // As the records sent so far have set it in the device; unknown at the
    // start, since the device keeps the base it was last sent, and after an
    // end of file, which a device may or may not take as a reset. Not a
    // std::optional: GCC's -Wmaybe-uninitialized sees its payload read unset.
    Addressing inDevice;
    bool deviceKnown = false;
    // Room for the records and a few added ones, so that the plan of a large
    // file is seldom grown (and for a moment held twice): a file whose
    // records need splitting or address records added is rarely large.
    plan.records.reserve(file.records.size() + file.records.size() / 64 + 16);
    std::vector<std::pair<std::size_t, std::size_t>> parts;
    for (std::size_t index = 0; index < file.records.size(); ++index) {
        const FileRecord& fr = file.records[index];
        if (fr.type != kData) {
            plan.records.push_back(file.record(index));
            if (fr.type == kExtendedSegment) inFile = {kExtendedSegment, std::uint32_t{addressValue(file, fr)} << 4};
            if (fr.type == kExtendedLinear) inFile = {kExtendedLinear, std::uint32_t{addressValue(file, fr)} << 16};
            if (fr.type == kEndOfFile) inFile = {};
            if (fr.type == kExtendedSegment || fr.type == kExtendedLinear) {
                inDevice = inFile;
                deviceKnown = true;
            }
            if (fr.type == kEndOfFile) deviceKnown = false;
            continue;
        }
        HexRecord rec = file.record(index);
        const std::size_t n = rec.data.size();
        const auto offsetAt = [&](std::size_t i) {
            return static_cast<std::uint16_t>(inFile.wraps() ? (rec.offset + i) & 0xFFFF
                                                             : inFile.address(rec.offset, i) & 0xFFFF);
        };
        const auto make = [&](std::size_t s, std::size_t e) {
            return HexRecord{rec.line, kData, offsetAt(s), RecordData(rec.data.begin() + s, rec.data.begin() + e), true};
        };
        // The parts: within one 64 KiB window each, each fitting one frame.
        const auto toWindowEnd = [&](std::size_t i) {
            return static_cast<std::size_t>(kWindow - (inFile.wraps() ? (rec.offset + i) & 0xFFFF
                                                                      : inFile.address(rec.offset, i) & 0xFFFF));
        };
        parts.clear();
        bool tooLong = false;
        bool crosses = false;
        std::size_t s = 0;
        if (n > 0 && toWindowEnd(0) >= n && recordFits(rec)) {  // most records
            parts.emplace_back(0, n);
            s = n;
        }
        while (s < n || (n == 0 && parts.empty())) {
            const std::size_t limit = std::min(n, s + toWindowEnd(s));
            if (limit < n) crosses = true;
            const std::size_t e = n == 0 ? 0 : partEnd(s, limit, inFile.address(rec.offset, 0), make);
            if (e < limit) tooLong = true;
            parts.emplace_back(s, e);
            if (n == 0) break;
            s = e;
        }
        const bool whole = parts.size() == 1;
        for (const auto& [ps, pe] : parts) {
            // A linear-addressed part needs the device's base at its window.
            if (!inFile.wraps() && n > 0) {
                const std::uint64_t a = inFile.address(rec.offset, ps);
                const auto window = static_cast<std::uint32_t>(a & ~0xFFFFull);
                if (!deviceKnown || inDevice.base != window || inDevice.mode == kExtendedSegment) {
                    plan.records.push_back(linearAddressRecord(rec.line, window));
                    ++plan.addressRecordsAdded;
                    inDevice = {kExtendedLinear, window};
                    deviceKnown = true;
                }
            }
            plan.records.push_back(whole ? std::move(rec) : make(ps, pe));
        }
        if (!whole) plan.splits.push_back({rec.line, parts.size(), tooLong, crosses});
    }
}

void planPacked(const HexFile& file, SendPlan& plan) {
    bool based = false;
    std::uint32_t deviceBase = 0;
    for (const ImageRun& run : file.image) {
        const std::size_t n = run.bytes.size();
        std::size_t s = 0;
        while (s < n) {
            const std::uint64_t a = std::uint64_t{run.address} + s;
            const auto window = static_cast<std::uint32_t>(a & ~0xFFFFull);
            const std::uint32_t line = file.lineOf(static_cast<std::uint32_t>(a));
            // Always announced once: the device's base is unknown without an erase.
            if (!based || deviceBase != window) {
                plan.records.push_back(linearAddressRecord(line, window));
                ++plan.addressRecordsAdded;
                based = true;
                deviceBase = window;
            }
            const std::size_t limit = std::min<std::size_t>(n, s + static_cast<std::size_t>(kWindow - (a & 0xFFFF)));
            const auto make = [&](std::size_t ps, std::size_t pe) {
                return HexRecord{file.lineOf(static_cast<std::uint32_t>(run.address + ps)), kData,
                                 static_cast<std::uint16_t>((run.address + ps) & 0xFFFF),
                                 RecordData(run.bytes.data() + ps, run.bytes.data() + pe), true};
            };
            const std::size_t e = partEnd(s, limit, run.address, make);
            plan.records.push_back(make(s, e));
            s = e;
        }
    }
    std::uint32_t endLine = file.lines;
    for (std::size_t index = 0; index < file.records.size(); ++index) {
        const FileRecord& rec = file.records[index];
        if (rec.type == kStartSegment || rec.type == kStartLinear) plan.records.push_back(file.record(index));
        if (rec.type == kEndOfFile) endLine = rec.line;
    }
    plan.records.push_back(HexRecord{endLine, kEndOfFile, 0, {}, true});
}

// A plan made by `make`, or none when memory ran out.
SendPlan planned(const HexFile& file, void (*make)(const HexFile&, SendPlan&)) noexcept {
    SendPlan plan;
    try {
        make(file, plan);
    } catch (...) {
        plan = SendPlan{};
        plan.outOfMemory = true;
    }
    return plan;
}

}  // namespace

bool buildRecordFrame(const HexRecord& r, Packet& request) noexcept {
    if (r.data.size() > kMaxRecordData) return false;
    std::uint8_t bytes[kMaxRecordBytes];
    const std::size_t n = recordBytes(r, bytes);
    return ::vellix::buildRecordFrame(request, bytes, n);
}

bool recordFits(const HexRecord& r) noexcept {
    if (r.data.size() > kMaxRecordData) return false;
    // SOH, the command, the record escaped and a CRC of at most four bytes
    // escaped: when EOT still fits after them, no frame need be built.
    const auto width = [](unsigned b) -> std::size_t { return b == kSoh || b == kEot || b == kDle ? 2 : 1; };
    const unsigned header[4] = {static_cast<unsigned>(r.data.size()), static_cast<unsigned>(r.offset >> 8),
                                static_cast<unsigned>(r.offset & 0xFF), r.type};
    std::size_t used = 2 + 4;
    unsigned sum = 0;
    for (unsigned b : header) used += width(b), sum += b;
    for (std::uint8_t b : r.data) used += width(b), sum += b;
    used += width((0x100 - (sum & 0xFF)) & 0xFF);
    if (used < kPacketBytes) return true;
    Packet p;
    return buildRecordFrame(r, p);
}


SendPlan planFileRecords(const HexFile& file) noexcept { return planned(file, &planFile); }

SendPlan planPackedRecords(const HexFile& file) noexcept { return planned(file, &planPacked); }

BlankSkip skipBlankRecords(SendPlan& plan, const MemoryMap& map) noexcept {
    BlankSkip skipped;
    const auto isAddress = [](const HexRecord& r) { return r.type == kExtendedSegment || r.type == kExtendedLinear; };
    std::vector<HexRecord> kept;
    try {
        kept.reserve(plan.records.size());  // the only allocation: the plan's own room serves below
    } catch (...) {
        return skipped;  // nothing left out
    }
    bool segment = false;
    std::uint32_t base = 0;
    for (HexRecord& r : plan.records) {
        if (isAddress(r)) {
            segment = r.type == kExtendedSegment;
            const std::uint32_t v = (std::uint32_t{r.data[0]} << 8) | r.data[1];
            base = segment ? v << 4 : v << 16;
        }
        if (r.type == kData && !r.data.empty() &&
            std::all_of(r.data.begin(), r.data.end(), [](std::uint8_t b) { return b == 0xFF; })) {
            bool inside = true;
            for (std::size_t i = 0; inside && i < r.data.size(); ++i) {
                // As the device places each byte: a segment's offset wraps within 64 KiB.
                const std::uint64_t a = segment ? std::uint64_t{base} + ((r.offset + i) & 0xFFFF)
                                                : std::uint64_t{base} + r.offset + i;
                inside = map.holds(a, 1);
            }
            if (inside) {
                ++skipped.dataRecords;
                skipped.bytes += r.data.size();
                continue;
            }
        }
        kept.push_back(std::move(r));
    }
    // An address record that no data follows before the next one sets a base nothing uses.
    plan.records.clear();
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (isAddress(kept[i])) {
            std::size_t j = i + 1;
            while (j < kept.size() && kept[j].type != kData && !isAddress(kept[j])) ++j;
            if (j == kept.size() || kept[j].type != kData) {
                ++skipped.addressRecords;
                continue;
            }
        }
        plan.records.push_back(std::move(kept[i]));
    }
    return skipped;
}


}  // namespace vellix::flash
