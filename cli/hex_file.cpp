#include "cli/hex_file.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>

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

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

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

struct PendingPiece {
    DataPiece piece;
    const std::uint8_t* bytes;
};

void addError(std::vector<HexError>& errors, std::uint32_t line, std::string reason) {
    errors.push_back({line, std::move(reason)});
}

// Checks one line as a record. Empty string when it is one.
std::string readRecord(std::string_view text, HexRecord& out) {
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
    std::vector<std::uint8_t> bytes(digits.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(digitValue(digits[2 * i]) * 16 + digitValue(digits[2 * i + 1]));
    if (bytes.size() < 5)
        return "too short: " + std::to_string(bytes.size()) + " bytes, a record has at least 5";
    const std::size_t count = bytes[0];
    if (count != bytes.size() - 5)
        return "byte count says " + std::to_string(count) + " data bytes, the line holds " +
               std::to_string(bytes.size() - 5);
    unsigned sum = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) sum += bytes[i];
    const auto want = static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
    if (bytes.back() != want) return "checksum " + hex8(bytes.back()) + ", " + hex8(want) + " expected";
    out.type = bytes[3];
    out.offset = static_cast<std::uint16_t>((bytes[1] << 8) | bytes[2]);
    out.data.assign(bytes.begin() + 4, bytes.end() - 1);
    if (out.type > kStartLinear) return "unknown record type " + hex8(out.type) + " (00 to 05 are defined)";
    return {};
}

// The fixed shape of the records that are not data.
std::string checkControlRecord(const HexRecord& r) {
    std::size_t want = 0;
    switch (r.type) {
        case kEndOfFile: want = 0; break;
        case kExtendedSegment:
        case kExtendedLinear: want = 2; break;
        case kStartSegment:
        case kStartLinear: want = 4; break;
        default: return {};
    }
    if (r.data.size() != want)
        return std::string(typeName(r.type)) + " record with " + std::to_string(r.data.size()) + " data bytes, " +
               std::to_string(want) + " required";
    if (r.offset != 0)
        return std::string(typeName(r.type)) + " record with address field " + hex32(r.offset).substr(6) +
               ", 0000 required";
    return {};
}

std::uint16_t value16(const HexRecord& r) { return static_cast<std::uint16_t>((r.data[0] << 8) | r.data[1]); }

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
    Packet p;
    return buildRecordFrame(r, p);
}

std::uint32_t HexFile::lineOf(std::uint32_t address) const {
    auto it = std::upper_bound(pieces.begin(), pieces.end(), std::uint64_t{address},
                               [](std::uint64_t a, const DataPiece& p) { return a < p.address; });
    if (it == pieces.begin()) return 0;
    --it;
    return address < it->address + it->length ? it->line : 0;
}

ParseResult parseHexFile(std::string_view text, const MemoryMap* map) {
    ParseResult result;
    HexFile& file = result.file;
    std::vector<HexError>& errors = result.errors;
    std::vector<PendingPiece> pending;
    Addressing addressing;
    std::uint32_t endLine = 0;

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
            addError(errors, lineNo, "a record after the end-of-file record of line " + std::to_string(endLine));
            continue;
        }
        HexRecord record;
        record.line = lineNo;
        std::string problem = readRecord(line, record);
        if (problem.empty()) problem = checkControlRecord(record);
        if (!problem.empty()) {
            addError(errors, lineNo, std::move(problem));
            continue;
        }
        switch (record.type) {
            case kData: {
                // The record's bytes as runs of consecutive addresses: two when
                // a segment-relative offset wraps.
                std::size_t i = 0;
                bool fault = false;
                while (i < record.data.size() && !fault) {
                    const std::uint64_t start = addressing.address(record.offset, i);
                    std::size_t n = record.data.size() - i;
                    if (addressing.wraps()) n = std::min<std::size_t>(n, kWindow - ((record.offset + i) & 0xFFFF));
                    if (start + n > kAddressSpace) {
                        addError(errors, lineNo, "data runs past the 32-bit address space");
                        fault = true;
                    } else if (map != nullptr &&
                               (start < map->base || start + n > std::uint64_t{map->base} + map->size)) {
                        addError(errors, lineNo,
                                 "data at " + hex32(start) + ".." + hex32(start + n - 1) +
                                     " lies outside the device's memory " + hex32(map->base) + ".." +
                                     hex32(std::uint64_t{map->base} + map->size - 1));
                        fault = true;
                    } else {
                        pending.push_back({{start, static_cast<std::uint32_t>(n), lineNo}, record.data.data() + i});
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
                addressing = {kExtendedSegment, std::uint32_t{value16(record)} << 4};
                break;
            case kExtendedLinear:
                addressing = {kExtendedLinear, std::uint32_t{value16(record)} << 16};
                break;
            default:
                break;
        }
        file.records.push_back(std::move(record));
    }
    file.lines = lineNo;
    if (endLine == 0) addError(errors, std::max<std::uint32_t>(lineNo, 1), "no end-of-file record (:00000001FF)");

    // The pieces point into the records' data, which moved with them intact.

    // Two records writing the same address: the later line is named, with the earlier one.
    std::sort(pending.begin(), pending.end(), [](const PendingPiece& a, const PendingPiece& b) {
        return a.piece.address != b.piece.address ? a.piece.address < b.piece.address : a.piece.line < b.piece.line;
    });
    std::vector<std::uint32_t> overlapping;
    std::uint64_t reach = 0;
    const DataPiece* reacher = nullptr;
    for (const PendingPiece& p : pending) {
        if (reacher != nullptr && p.piece.address < reach) {
            const std::uint32_t later = std::max(p.piece.line, reacher->line);
            const std::uint32_t earlier = std::min(p.piece.line, reacher->line);
            if (std::find(overlapping.begin(), overlapping.end(), later) == overlapping.end()) {
                overlapping.push_back(later);
                const std::uint64_t last = std::min(reach, p.piece.address + p.piece.length) - 1;
                addError(errors, later,
                         "data at " + hex32(p.piece.address) + ".." + hex32(last) + " overlaps the data of line " +
                             std::to_string(earlier) + (earlier == later ? " itself" : ""));
            }
        }
        if (p.piece.address + p.piece.length > reach) {
            reach = p.piece.address + p.piece.length;
            reacher = &p.piece;
        }
    }
    std::stable_sort(errors.begin(), errors.end(),
                     [](const HexError& a, const HexError& b) { return a.line < b.line; });
    if (!errors.empty()) return result;

    for (const PendingPiece& p : pending) {
        file.pieces.push_back(p.piece);
        file.dataBytes += p.piece.length;
        if (!file.image.empty() &&
            std::uint64_t{file.image.back().address} + file.image.back().bytes.size() == p.piece.address) {
            file.image.back().bytes.insert(file.image.back().bytes.end(), p.bytes, p.bytes + p.piece.length);
        } else {
            file.image.push_back({static_cast<std::uint32_t>(p.piece.address),
                                  std::vector<std::uint8_t>(p.bytes, p.bytes + p.piece.length)});
        }
    }
    return result;
}

SendPlan planFileRecords(const HexFile& file) {
    SendPlan plan;
    Addressing inFile;    // as the file's records set it
    Addressing inDevice;  // as the records sent so far have set it in the device
    for (const HexRecord& rec : file.records) {
        if (rec.type != kData) {
            plan.records.push_back(rec);
            if (rec.type == kExtendedSegment) inFile = {kExtendedSegment, std::uint32_t{value16(rec)} << 4};
            if (rec.type == kExtendedLinear) inFile = {kExtendedLinear, std::uint32_t{value16(rec)} << 16};
            if (rec.type == kEndOfFile) inFile = {};
            if (rec.type != kStartSegment && rec.type != kStartLinear) inDevice = inFile;
            continue;
        }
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
        std::vector<std::pair<std::size_t, std::size_t>> parts;
        bool tooLong = false;
        bool crosses = false;
        std::size_t s = 0;
        while (s < n || (n == 0 && parts.empty())) {
            const std::size_t toWindowEnd =
                static_cast<std::size_t>(kWindow - (inFile.wraps() ? (rec.offset + s) & 0xFFFF
                                                                   : inFile.address(rec.offset, s) & 0xFFFF));
            const std::size_t limit = std::min(n, s + toWindowEnd);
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
                if (inDevice.base != window || (inDevice.mode == kExtendedSegment)) {
                    plan.records.push_back(addressRecord(rec.line, window));
                    ++plan.addressRecordsAdded;
                    inDevice = {kExtendedLinear, window};
                }
            }
            plan.records.push_back(whole ? rec : make(ps, pe));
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
    for (const HexRecord& rec : file.records) {
        if (rec.type == kStartSegment || rec.type == kStartLinear) plan.records.push_back(rec);
        if (rec.type == kEndOfFile) endLine = rec.line;
    }
    plan.records.push_back(HexRecord{endLine, kEndOfFile, 0, {}, true});
    return plan;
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

std::optional<MemoryMap> parseMemoryMap(std::string_view text) {
    const auto number = [](std::string_view t, bool allowSuffix) -> std::optional<std::uint64_t> {
        std::uint64_t scale = 1;
        if (allowSuffix && !t.empty() && (t.back() == 'K' || t.back() == 'k')) scale = 1024, t.remove_suffix(1);
        else if (allowSuffix && !t.empty() && (t.back() == 'M' || t.back() == 'm')) scale = 1024 * 1024, t.remove_suffix(1);
        int radix = 10;
        if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) radix = 16, t.remove_prefix(2);
        if (t.empty() || t.size() > 10) return std::nullopt;
        std::uint64_t v = 0;
        for (char c : t) {
            const int d = digitValue(c);
            if (d < 0 || d >= radix) return std::nullopt;
            v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        }
        return v * scale;
    };
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto base = number(text.substr(0, colon), false);
    const auto size = number(text.substr(colon + 1), true);
    if (!base || !size || *size == 0 || *base + *size > kAddressSpace) return std::nullopt;
    return MemoryMap{static_cast<std::uint32_t>(*base), *size};
}

}  // namespace vellix::cli
