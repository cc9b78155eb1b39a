#include "flash/hex_file.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>
#include <new>
#include <type_traits>
#include <utility>

namespace vellix::flash {
namespace {

constexpr std::uint64_t kWindow = 0x10000;       // what one 16-bit record offset reaches
constexpr std::uint64_t kAddressSpace = 1ull << 32;

std::string hex8(unsigned v) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", v & 0xFFu);
    return text;
}

std::string hex16(unsigned v) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", v & 0xFFFFu);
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
    out.dataAt = static_cast<std::uint32_t>(bytes.size());  // the check bounds the text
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


// What may follow the end-of-file record, as the readers people use let it:
// blank and white-space lines, and the NULs and Ctrl-Z (0x1A) that some
// tools pad a file with.
bool trailerByte(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f' || c == '\0' || c == '\x1A';
}

// Cuts `text` into lines at LF, CR LF or a CR alone (the line end of old
// Macintosh tools); each call gives the next line without its end.
class Lines {
public:
    explicit Lines(std::string_view text) : text_(text), nextLf_(text.find('\n')) {}
    bool next(std::string_view& line) {
        if (pos_ >= text_.size()) return false;
        // The next LF is looked for once, not once per line of a file
        // without any.
        if (nextLf_ != std::string_view::npos && nextLf_ < pos_) nextLf_ = text_.find('\n', pos_);
        const std::size_t lf = nextLf_ == std::string_view::npos ? text_.size() : nextLf_;
        const std::size_t cr = text_.substr(pos_, lf - pos_).find('\r');
        if (cr == std::string_view::npos || pos_ + cr + 1 == lf) {  // LF, CR LF, or the last line
            line = text_.substr(pos_, (cr == std::string_view::npos ? lf : pos_ + cr) - pos_);
            pos_ = lf + 1;
        } else {  // a CR alone
            line = text_.substr(pos_, cr);
            pos_ += cr + 1;
        }
        return true;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t nextLf_;
};

// The whole check; what it finds goes into `result`.
void check(std::string_view text, const MemoryMap* map, ParseResult& result) {
    HexFile& file = result.file;
    ErrorLog errors(result);
    Addressing addressing;
    // The last base of each kind and the line that set it. Readers differ
    // on a file that sets both: objcopy adds them, python's intelhex and
    // this reader take the one set last. They agree only while the other
    // kind's base is 0.
    struct BaseSet {
        std::uint32_t base = 0;
        std::uint32_t line = 0;  // 0: not set
    };
    BaseSet segment, linear;
    std::uint32_t endLine = 0;

    // Data offsets are 32-bit: far past any host's bound on a file.
    if (text.size() / 2 > UINT32_MAX) throw std::bad_alloc();

    // The trailer is no part of the records.
    std::size_t end = text.size();
    while (end > 0 && trailerByte(text[end - 1])) --end;
    text = text.substr(0, end);

    // Room for every record at once: a record takes at least 11 characters
    // and a line end, and holds at most half its characters' worth of data.
    constexpr std::size_t kShortestLine = 12;
    // A file without LF ends its lines with CR alone.
    std::size_t lineEnds = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    if (lineEnds == 0) lineEnds = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\r'));
    const std::size_t mostRecords = std::min(lineEnds, text.size() / kShortestLine) + 1;
    file.records.reserve(mostRecords);
    file.pieces.reserve(mostRecords);
    // A record of n data bytes takes 2n + 11 characters and a line end.
    file.bytes.reserve((text.size() - std::min(text.size(), lineEnds * kShortestLine)) / 2 + kMaxRecordData);

    std::uint32_t lineNo = 0;
    Lines lines(text);
    std::string_view line;
    while (lines.next(line)) {
        ++lineNo;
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
                // Past 0xFFFF the format wraps the offset to 0 within the
                // segment or window; objcopy, python's intelhex and others
                // carry on past it. Either reading may be what the file's
                // maker meant.
                if (std::size_t{record.offset} + record.length > kWindow) {
                    result.pastWindowEnd = true;
                    errors.add(lineNo, [&] {
                        char last[16];
                        std::snprintf(last, sizeof last, "0x%04X", unsigned{record.offset} + record.length - 1u);
                        return "data at offset " + hex16(record.offset) + ".." + last +
                               " runs past 0xFFFF, the end of its 64 KiB " +
                               (addressing.mode == kExtendedSegment ? "segment" : "window") +
                               ": the format wraps it to offset 0, objcopy and other readers carry on past it, so "
                               "where it goes is ambiguous";
                    });
                    file.bytes.resize(bytesBefore);
                    continue;
                }
                if (const BaseSet& other = addressing.mode == kExtendedSegment ? linear : segment;
                    record.length > 0 && addressing.mode != 0 && other.line != 0 && other.base != 0) {
                    result.mixedBases = true;
                    errors.add(lineNo, [&] {
                        const bool seg = addressing.mode == kExtendedSegment;
                        const BaseSet& last = seg ? segment : linear;
                        const std::uint64_t sum = std::uint64_t{segment.base} + linear.base + record.offset;
                        return "data at offset " + hex16(record.offset) + " under two bases: the " +
                               typeName(addressing.mode) + " record of line " + std::to_string(last.line) + " (" +
                               hex32(last.base) + ") and the " + typeName(seg ? kExtendedLinear : kExtendedSegment) +
                               " record of line " + std::to_string(other.line) + " (" + hex32(other.base) +
                               "); objcopy adds them (" + hex32(sum) + "), python's intelhex takes the last (" +
                               hex32(std::uint64_t{last.base} + record.offset) + "), so where it goes is ambiguous";
                    });
                    file.bytes.resize(bytesBefore);
                    continue;
                }
                // Within its window (as checked above) a record's bytes lie
                // at consecutive addresses: one piece.
                if (record.length > 0) {
                    const std::uint64_t start = addressing.address(record.offset, 0);
                    const std::size_t n = record.length;
                    if (start + n > kAddressSpace) {
                        errors.add(lineNo, "data runs past the 32-bit address space");
                    } else if (map != nullptr && !map->holds(start, n)) {
                        errors.add(lineNo, [&] {
                            return "data at " + hex32(start) + ".." + hex32(start + n - 1) +
                                   " lies outside the device's memory " + hex32(map->base) + ".." +
                                   hex32(std::uint64_t{map->base} + map->size - 1);
                        });
                    } else {
                        file.pieces.push_back({static_cast<std::uint32_t>(start), index});
                    }
                }
                break;
            }
            case kEndOfFile:
                endLine = lineNo;
                addressing = {};
                segment = linear = {};
                break;
            case kExtendedSegment:
                addressing = {kExtendedSegment, std::uint32_t{addressValue(file, record)} << 4};
                segment = {addressing.base, lineNo};
                break;
            case kExtendedLinear:
                addressing = {kExtendedLinear, std::uint32_t{addressValue(file, record)} << 16};
                linear = {addressing.base, lineNo};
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
        return a.address != b.address ? a.address < b.address : a.record < b.record;  // records in line order
    };
    if (!std::is_sorted(pieces.begin(), pieces.end(), before)) std::sort(pieces.begin(), pieces.end(), before);
    std::vector<bool> named;  // lines already reported as overlapping
    std::uint64_t reach = 0;
    const DataPiece* reacher = nullptr;
    const auto endOf = [&](const DataPiece& p) { return std::uint64_t{p.address} + file.records[p.record].length; };
    for (const DataPiece& p : pieces) {
        const std::uint64_t end = endOf(p);
        if (reacher != nullptr && p.address < reach) {
            const std::uint32_t later = std::max(file.records[p.record].line, file.records[reacher->record].line);
            const std::uint32_t earlier = std::min(file.records[p.record].line, file.records[reacher->record].line);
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
        return;
    }
    // Not shrunk to fit: a copy of millions of pieces would be held twice for a moment.

    // The image: each run's length first, so that its bytes are allocated once.
    std::vector<std::uint64_t> runLengths;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i == 0 || endOf(pieces[i - 1]) != pieces[i].address) runLengths.push_back(0);
        runLengths.back() += file.records[pieces[i].record].length;
    }
    file.image.reserve(runLengths.size());
    for (std::size_t i = 0, run = 0; i < pieces.size(); ++i) {
        const DataPiece& p = pieces[i];
        if (i == 0 || endOf(pieces[i - 1]) != p.address) {
            file.image.push_back({p.address, {}});
            file.image.back().bytes.reserve(static_cast<std::size_t>(runLengths[run++]));
        }
        const FileRecord& r = file.records[p.record];
        const std::uint8_t* first = file.bytes.data() + r.dataAt;
        file.image.back().bytes.insert(file.image.back().bytes.end(), first, first + r.length);
        file.dataBytes += r.length;
    }
}

}  // namespace

std::uint16_t addressValue(const HexFile& f, const FileRecord& r) noexcept {
    return static_cast<std::uint16_t>((f.bytes[r.dataAt] << 8) | f.bytes[r.dataAt + 1]);
}

HexRecord linearAddressRecord(std::uint32_t line, std::uint32_t base) {
    const auto upper = static_cast<std::uint16_t>(base >> 16);
    return HexRecord{line, kExtendedLinear, 0,
                     {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper & 0xFF)}, true};
}

std::size_t recordBytes(const HexRecord& r, std::uint8_t (&out)[kMaxRecordBytes]) noexcept {
    if (r.data.size() > kMaxRecordData) return 0;
    std::size_t n = 0;
    out[n++] = static_cast<std::uint8_t>(r.data.size());
    out[n++] = static_cast<std::uint8_t>(r.offset >> 8);
    out[n++] = static_cast<std::uint8_t>(r.offset & 0xFF);
    out[n++] = r.type;
    for (std::uint8_t b : r.data) out[n++] = b;
    unsigned sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += out[i];
    out[n++] = static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
    return n;
}

std::vector<std::uint8_t> recordBytes(const HexRecord& r) {
    std::uint8_t bytes[kMaxRecordBytes];
    const std::size_t n = recordBytes(r, bytes);
    return std::vector<std::uint8_t>(bytes, bytes + n);
}

std::string recordText(const HexRecord& r) {
    static const char digits[] = "0123456789ABCDEF";
    std::uint8_t bytes[kMaxRecordBytes];
    const std::size_t n = recordBytes(r, bytes);
    std::string text(1 + 2 * n, ':');
    for (std::size_t i = 0; i < n; ++i) {
        text[1 + 2 * i] = digits[bytes[i] >> 4];
        text[2 + 2 * i] = digits[bytes[i] & 15];
    }
    return text;
}

HexRecord HexFile::record(std::size_t index) const {
    const FileRecord& r = records[index];
    const std::uint8_t* first = bytes.data() + r.dataAt;
    return HexRecord{r.line, r.type, r.offset, RecordData(first, first + r.length)};
}

std::uint32_t HexFile::lineOf(std::uint32_t address) const noexcept {
    auto it = std::upper_bound(pieces.begin(), pieces.end(), address,
                               [](std::uint32_t a, const DataPiece& p) { return a < p.address; });
    if (it == pieces.begin()) return 0;
    --it;
    const FileRecord& r = records[it->record];
    return std::uint64_t{address} < std::uint64_t{it->address} + r.length ? r.line : 0;
}


ParseResult parseHexFile(std::string_view text, const MemoryMap* map) noexcept {
    ParseResult result;
    try {
        check(text, map, result);
    } catch (...) {  // memory ran out: what was found so far is let go
        result = ParseResult{};
        result.errorCount = 1;
        result.outOfMemory = true;
    }
    return result;
}

}  // namespace vellix::flash
