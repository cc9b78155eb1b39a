#include "cli/hex_file.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>
#include <type_traits>
#include <utility>

#include "protocol/commands.h"

namespace vellix::cli {
namespace {

constexpr std::uint64_t kWindow = 0x10000;       // what one 16-bit record offset reaches
constexpr std::uint64_t kAddressSpace = 1ull << 32;
// 59 record bytes, no escapes, fill a frame: more than 54 data bytes never fit.
constexpr std::size_t kMaxDataPerFrame = 54;
constexpr std::uint32_t kWordBytes = 4;  // devices program in words: parts start and end on words

std::string hex8(unsigned v) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", v & 0xFFu);
    return text;
}

std::string hex32(std::uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(v));
    return text;
}

constexpr std::array<std::int8_t, 256> kDigits = [] {
    std::array<std::int8_t, 256> t{};
    for (auto& d : t) d = -1;
    for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'A' + 10);
    for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
    return t;
}();

int digitValue(char c) { return kDigits[static_cast<unsigned char>(c)]; }

const char* typeName(std::uint8_t type) {
    switch (type) {
        case kData: return "data";
        case kEndOfFile: return "end-of-file";
        case kExtendedSegment: return "extended segment address";
        case kStartSegment: return "start segment address";
        case kExtendedLinear: return "extended linear address";
        case kStartLinear: return "start linear address";
    }
    return "unknown";
}

// How offsets become addresses, as a device following the format reads them.
struct Addressing {
    std::uint8_t mode = 0;  // 0 (none: base 0), kExtendedSegment or kExtendedLinear
    std::uint32_t base = 0;

    bool wraps() const { return mode == kExtendedSegment; }  // offsets wrap within the segment
    std::uint64_t address(std::uint16_t offset, std::size_t i) const {
        return wraps() ? std::uint64_t{base} + ((offset + i) & 0xFFFF) : std::uint64_t{base} + offset + i;
    }
    bool operator==(const Addressing&) const = default;
};

// The errors with the lowest lines, in line order (for one line, in the order
// found); the rest only counted.
class ErrorLog {
public:
    explicit ErrorLog(ParseResult& result) : kept_(result.errors), count_(result.errorCount) {}

    // The reason is a string, or a function making it (only when it is kept).
    template <class Reason>
    void add(std::uint32_t line, Reason&& reason) {
        ++count_;
        if (kept_.size() == kErrorsKept && line >= kept_.back().line) return;
        const auto at = std::upper_bound(kept_.begin(), kept_.end(), line,
                                         [](std::uint32_t l, const HexError& e) { return l < e.line; });
        if constexpr (std::is_invocable_v<Reason>)
            kept_.insert(at, HexError{line, reason()});
        else
            kept_.insert(at, HexError{line, std::string(std::forward<Reason>(reason))});
        if (kept_.size() > kErrorsKept) kept_.pop_back();
    }
    bool empty() const { return count_ == 0; }

private:
    std::vector<HexError>& kept_;
    std::size_t& count_;
};

// Checks one line as a record; its data go to the end of `bytes`. Empty
// string when it is one (and `bytes` as it was when it is not).
std::string readRecord(std::string_view text, FileRecord& out, std::vector<std::uint8_t>& bytes) {
    if (text[0] != ':') {
        const unsigned char c = static_cast<unsigned char>(text[0]);
        return c >= 0x20 && c < 0x7F ? std::string("no start code: the line begins with '") + text[0] + "', not ':'"
                                     : "no start code: the line begins with byte " + hex8(c) + ", not ':'";
    }
    const std::string_view digits = text.substr(1);
    for (std::size_t i = 0; i < digits.size(); ++i)
        if (digitValue(digits[i]) < 0) {
            const unsigned char c = static_cast<unsigned char>(digits[i]);
            const std::string shown = c >= 0x21 && c < 0x7F ? std::string("'") + digits[i] + "'" : hex8(c);
            return "character " + shown + " at column " + std::to_string(i + 2) + " is not a hexadecimal digit";
        }
    if (digits.size() % 2 != 0)
        return "odd number of hexadecimal digits (" + std::to_string(digits.size()) + "): the last pair is incomplete";
    const std::size_t n = digits.size() / 2;
    const auto byteAt = [&](std::size_t i) {
        return static_cast<std::uint8_t>(digitValue(digits[2 * i]) * 16 + digitValue(digits[2 * i + 1]));
    };
    if (n < 5) return "too short: " + std::to_string(n) + " bytes, a record has at least 5";
    const std::size_t count = byteAt(0);
    if (count != n - 5)
        return "byte count says " + std::to_string(count) + " data bytes, the line holds " + std::to_string(n - 5);
    std::array<std::uint8_t, 255 + 5> raw;  // the count checked above bounds n
    unsigned sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += raw[i] = byteAt(i);
    if ((sum & 0xFF) != 0) {
        const auto want = static_cast<std::uint8_t>(0x100 - ((sum - raw[n - 1]) & 0xFF));
        return "checksum " + hex8(raw[n - 1]) + ", " + hex8(want) + " expected";
    }
    out.type = raw[3];
    out.offset = static_cast<std::uint16_t>((raw[1] << 8) | raw[2]);
    out.length = static_cast<std::uint8_t>(count);
    if (out.type > kStartLinear) return "unknown record type " + hex8(out.type) + " (00 to 05 are defined)";
    out.dataAt = bytes.size();
    bytes.insert(bytes.end(), raw.begin() + 4, raw.begin() + 4 + static_cast<std::ptrdiff_t>(count));
    return {};
}

// The fixed shape of the records that are not data.
std::string checkControlRecord(const FileRecord& r) {
    std::size_t want = 0;
    switch (r.type) {
        case kEndOfFile: want = 0; break;
        case kExtendedSegment:
        case kExtendedLinear: want = 2; break;
        case kStartSegment:
        case kStartLinear: want = 4; break;
        default: return {};
    }
    if (r.length != want)
        return std::string(typeName(r.type)) + " record with " + std::to_string(r.length) + " data bytes, " +
               std::to_string(want) + " required";
    if (r.offset != 0)
        return std::string(typeName(r.type)) + " record with address field " + hex32(r.offset).substr(6) +
               ", 0000 required";
    return {};
}

std::uint16_t value16(const HexFile& f, const FileRecord& r) {
    return static_cast<std::uint16_t>((f.bytes[r.dataAt] << 8) | f.bytes[r.dataAt + 1]);
}

HexRecord addressRecord(std::uint32_t line, std::uint32_t base) {
    const auto upper = static_cast<std::uint16_t>(base >> 16);
    return HexRecord{line, kExtendedLinear, 0,
                     {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper & 0xFF)}, true};
}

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

}  // namespace

std::vector<std::uint8_t> recordBytes(const HexRecord& r) {
    std::vector<std::uint8_t> out;
    out.reserve(r.data.size() + 5);
    out.push_back(static_cast<std::uint8_t>(r.data.size()));
    out.push_back(static_cast<std::uint8_t>(r.offset >> 8));
    out.push_back(static_cast<std::uint8_t>(r.offset & 0xFF));
    out.push_back(r.type);
    out.insert(out.end(), r.data.begin(), r.data.end());
    unsigned sum = 0;
    for (std::uint8_t b : out) sum += b;
    out.push_back(static_cast<std::uint8_t>(0x100 - (sum & 0xFF)));
    return out;
}

std::string recordText(const HexRecord& r) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text = ":";
    for (std::uint8_t b : recordBytes(r)) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

bool buildRecordFrame(const HexRecord& r, Packet& request) {
    if (r.data.size() > 255) return false;
    beginFrame(request, code(BootCommand::FlashRecord));
    bool ok = true;
    for (std::uint8_t b : recordBytes(r)) ok = ok && appendByte(request, b);
    ok = ok && appendCrc(request);
    return endFrame(request) && ok;
}

bool recordFits(const HexRecord& r) {
    if (r.data.size() > 255) return false;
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

HexRecord HexFile::record(std::size_t index) const {
    const FileRecord& r = records[index];
    const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(r.dataAt);
    return HexRecord{r.line, r.type, r.offset, std::vector<std::uint8_t>(first, first + r.length)};
}

std::uint32_t HexFile::lineOf(std::uint32_t address) const {
    auto it = std::upper_bound(pieces.begin(), pieces.end(), address,
                               [](std::uint32_t a, const DataPiece& p) { return a < p.address; });
    if (it == pieces.begin()) return 0;
    --it;
    return std::uint64_t{address} < std::uint64_t{it->address} + it->length ? it->line : 0;
}

ParseResult parseHexFile(std::string_view text, const MemoryMap* map) {
    ParseResult result;
    HexFile& file = result.file;
    ErrorLog errors(result);
    Addressing addressing;
    std::uint32_t endLine = 0;

    // Room for every record at once: a record takes at least 11 characters
    // and a line end, and holds at most half its characters' worth of data.
    constexpr std::size_t kShortestLine = 12;
    const std::size_t lineEnds = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    const std::size_t mostRecords = std::min(lineEnds, text.size() / kShortestLine) + 1;
    file.records.reserve(mostRecords);
    file.pieces.reserve(mostRecords);
    file.bytes.reserve(text.size() / 2);

    std::uint32_t lineNo = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        if (endLine != 0) {
            errors.add(lineNo, [&] { return "a record after the end-of-file record of line " + std::to_string(endLine); });
            continue;
        }
        FileRecord record;
        record.line = lineNo;
        const std::size_t bytesBefore = file.bytes.size();
        std::string problem = readRecord(line, record, file.bytes);
        if (problem.empty()) problem = checkControlRecord(record);
        if (!problem.empty()) {
            file.bytes.resize(bytesBefore);
            errors.add(lineNo, std::move(problem));
            continue;
        }
        const auto index = static_cast<std::uint32_t>(file.records.size());
        switch (record.type) {
            case kData: {
                // The record's bytes as runs of consecutive addresses: two when
                // a segment-relative offset wraps.
                std::size_t i = 0;
                bool fault = false;
                while (i < record.length && !fault) {
                    const std::uint64_t start = addressing.address(record.offset, i);
                    std::size_t n = record.length - i;
                    if (addressing.wraps()) n = std::min<std::size_t>(n, kWindow - ((record.offset + i) & 0xFFFF));
                    if (start + n > kAddressSpace) {
                        errors.add(lineNo, "data runs past the 32-bit address space");
                        fault = true;
                    } else if (map != nullptr &&
                               (start < map->base || start + n > std::uint64_t{map->base} + map->size)) {
                        errors.add(lineNo, [&] {
                            return "data at " + hex32(start) + ".." + hex32(start + n - 1) +
                                   " lies outside the device's memory " + hex32(map->base) + ".." +
                                   hex32(std::uint64_t{map->base} + map->size - 1);
                        });
                        fault = true;
                    } else {
                        file.pieces.push_back({static_cast<std::uint32_t>(start), lineNo, index,
                                               static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(n)});
                    }
                    i += n;
                }
                break;
            }
            case kEndOfFile:
                endLine = lineNo;
                addressing = {};
                break;
            case kExtendedSegment:
                addressing = {kExtendedSegment, std::uint32_t{value16(file, record)} << 4};
                break;
            case kExtendedLinear:
                addressing = {kExtendedLinear, std::uint32_t{value16(file, record)} << 16};
                break;
            default:
                break;
        }
        file.records.push_back(record);
    }
    file.lines = lineNo;
    file.bytes.shrink_to_fit();
    if (endLine == 0) errors.add(std::max<std::uint32_t>(lineNo, 1), "no end-of-file record (:00000001FF)");

    // Two records writing the same address: the later line is named, with
    // the earlier one, once. One pass over the pieces in address order: each
    // piece is checked against the furthest reach of those before it.
    std::vector<DataPiece>& pieces = file.pieces;
    const auto before = [](const DataPiece& a, const DataPiece& b) {
        return a.address != b.address ? a.address < b.address : a.line < b.line;
    };
    if (!std::is_sorted(pieces.begin(), pieces.end(), before)) std::sort(pieces.begin(), pieces.end(), before);
    std::vector<bool> named;  // lines already reported as overlapping
    std::uint64_t reach = 0;
    const DataPiece* reacher = nullptr;
    for (const DataPiece& p : pieces) {
        const std::uint64_t end = std::uint64_t{p.address} + p.length;
        if (reacher != nullptr && p.address < reach) {
            const std::uint32_t later = std::max(p.line, reacher->line);
            const std::uint32_t earlier = std::min(p.line, reacher->line);
            if (named.empty()) named.resize(std::size_t{file.lines} + 1);
            if (!named[later]) {
                named[later] = true;
                errors.add(later, [&] {
                    return "data at " + hex32(p.address) + ".." + hex32(std::min(reach, end) - 1) +
                           " overlaps the data of line " + std::to_string(earlier) +
                           (earlier == later ? " itself" : "");
                });
            }
        }
        if (end > reach) {
            reach = end;
            reacher = &p;
        }
    }
    if (!errors.empty()) {
        pieces.clear();
        pieces.shrink_to_fit();
        return result;
    }
    pieces.shrink_to_fit();

    // The image: each run's length first, so that its bytes are allocated once.
    std::vector<std::uint64_t> runLengths;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i == 0 || std::uint64_t{pieces[i - 1].address} + pieces[i - 1].length != pieces[i].address)
            runLengths.push_back(0);
        runLengths.back() += pieces[i].length;
    }
    file.image.reserve(runLengths.size());
    for (std::size_t i = 0, run = 0; i < pieces.size(); ++i) {
        const DataPiece& p = pieces[i];
        if (i == 0 || std::uint64_t{pieces[i - 1].address} + pieces[i - 1].length != p.address) {
            file.image.push_back({p.address, {}});
            file.image.back().bytes.reserve(static_cast<std::size_t>(runLengths[run++]));
        }
        const auto first = file.bytes.begin() + static_cast<std::ptrdiff_t>(file.records[p.record].dataAt + p.start);
        file.image.back().bytes.insert(file.image.back().bytes.end(), first, first + p.length);
        file.dataBytes += p.length;
    }
    return result;
}

SendPlan planFileRecords(const HexFile& file) {
    SendPlan plan;
    Addressing inFile;  // as the file's records set it
    // As the records sent so far have set it in the device; unknown at the
    // start, since the device keeps the base it was last sent, and after an
    // end of file, which a device may or may not take as a reset.
    std::optional<Addressing> inDevice;
    // Room for the records and a few added ones, so that the plan of a large
    // file is not grown (and for a moment held twice).
    plan.records.reserve(file.records.size() + file.records.size() / 8 + 16);
    std::vector<std::pair<std::size_t, std::size_t>> parts;
    for (std::size_t index = 0; index < file.records.size(); ++index) {
        const FileRecord& fr = file.records[index];
        if (fr.type != kData) {
            plan.records.push_back(file.record(index));
            if (fr.type == kExtendedSegment) inFile = {kExtendedSegment, std::uint32_t{value16(file, fr)} << 4};
            if (fr.type == kExtendedLinear) inFile = {kExtendedLinear, std::uint32_t{value16(file, fr)} << 16};
            if (fr.type == kEndOfFile) inFile = {};
            if (fr.type == kExtendedSegment || fr.type == kExtendedLinear) inDevice = inFile;
            if (fr.type == kEndOfFile) inDevice.reset();
            continue;
        }
        HexRecord rec = file.record(index);
        const std::size_t n = rec.data.size();
        const auto offsetAt = [&](std::size_t i) {
            return static_cast<std::uint16_t>(inFile.wraps() ? (rec.offset + i) & 0xFFFF
                                                             : inFile.address(rec.offset, i) & 0xFFFF);
        };
        const auto make = [&](std::size_t s, std::size_t e) {
            return HexRecord{rec.line, kData, offsetAt(s),
                             std::vector<std::uint8_t>(rec.data.begin() + static_cast<std::ptrdiff_t>(s),
                                                       rec.data.begin() + static_cast<std::ptrdiff_t>(e)),
                             true};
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
                if (!inDevice || inDevice->base != window || inDevice->mode == kExtendedSegment) {
                    plan.records.push_back(addressRecord(rec.line, window));
                    ++plan.addressRecordsAdded;
                    inDevice = {kExtendedLinear, window};
                }
            }
            plan.records.push_back(whole ? std::move(rec) : make(ps, pe));
        }
        if (!whole) plan.splits.push_back({rec.line, parts.size(), tooLong, crosses});
    }
    return plan;
}

SendPlan planPackedRecords(const HexFile& file) {
    SendPlan plan;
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
                plan.records.push_back(addressRecord(line, window));
                ++plan.addressRecordsAdded;
                based = true;
                deviceBase = window;
            }
            const std::size_t limit = std::min<std::size_t>(n, s + static_cast<std::size_t>(kWindow - (a & 0xFFFF)));
            const auto make = [&](std::size_t ps, std::size_t pe) {
                return HexRecord{file.lineOf(static_cast<std::uint32_t>(run.address + ps)), kData,
                                 static_cast<std::uint16_t>((run.address + ps) & 0xFFFF),
                                 std::vector<std::uint8_t>(run.bytes.begin() + static_cast<std::ptrdiff_t>(ps),
                                                           run.bytes.begin() + static_cast<std::ptrdiff_t>(pe)),
                                 true};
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
    return plan;
}

BlankSkip skipBlankRecords(SendPlan& plan, const MemoryMap& map) {
    BlankSkip skipped;
    const auto isAddress = [](const HexRecord& r) { return r.type == kExtendedSegment || r.type == kExtendedLinear; };
    std::vector<HexRecord> kept;
    kept.reserve(plan.records.size());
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
                inside = a >= map.base && a < std::uint64_t{map.base} + map.size;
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

std::uint32_t crc32(const std::uint8_t* data, std::size_t n, std::uint32_t crc) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (std::size_t i = 0; i < n; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

std::uint32_t imageCrc32(const std::vector<ImageRun>& image) {
    std::uint32_t crc = 0;
    for (const ImageRun& run : image) crc = crc32(run.bytes.data(), run.bytes.size(), crc);
    return crc;
}

std::string toIntelHex(const std::vector<ImageRun>& image, const std::optional<HexRecord>& start) {
    std::string out;
    bool based = false;
    std::uint32_t base = 0;
    for (const ImageRun& run : image) {
        std::size_t s = 0;
        while (s < run.bytes.size()) {
            const std::uint64_t a = std::uint64_t{run.address} + s;
            const auto window = static_cast<std::uint32_t>(a & ~0xFFFFull);
            if (!based || window != base) {
                out += recordText(addressRecord(0, window)) + "\n";
                based = true;
                base = window;
            }
            const std::size_t n = std::min<std::size_t>(
                {16, run.bytes.size() - s, static_cast<std::size_t>(kWindow - (a & 0xFFFF))});
            HexRecord r{0, kData, static_cast<std::uint16_t>(a & 0xFFFF),
                        std::vector<std::uint8_t>(run.bytes.begin() + static_cast<std::ptrdiff_t>(s),
                                                  run.bytes.begin() + static_cast<std::ptrdiff_t>(s + n)),
                        true};
            out += recordText(r) + "\n";
            s += n;
        }
    }
    if (start) out += recordText(*start) + "\n";
    out += ":00000001FF\n";
    return out;
}

}  // namespace vellix::cli
