// Intel HEX files: the whole file read and checked before anything reaches
// a device, with the line of every error, and the records as they go to the
// device.
//
// Everything here is pure: text in, records and errors out, no I/O. Nothing
// throws but memory allocation: parseHexFile holds a whole file and says in
// its result when memory ran out; the small functions that make one
// record's bytes or text may throw std::bad_alloc, as copying a record may.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "flash/memory_map.h"

namespace vellix::flash {

enum RecordType : std::uint8_t {
    kData = 0x00,
    kEndOfFile = 0x01,
    kExtendedSegment = 0x02,
    kStartSegment = 0x03,
    kExtendedLinear = 0x04,
    kStartLinear = 0x05,
};

// A record's data bytes. Up to 8 are held in place (address and start
// records, the tiniest data records) and more on the heap, so that a plan of
// millions of tiny records is not as many allocations. At most 65,535 (a
// record carries 255): more is refused as memory would be, std::bad_alloc.
class RecordData {
public:
    RecordData() noexcept = default;
    RecordData(std::initializer_list<std::uint8_t> bytes) { assign(bytes.begin(), bytes.size()); }
    RecordData(const std::vector<std::uint8_t>& bytes) { assign(bytes.data(), bytes.size()); }  // NOLINT: implicit
    RecordData(const std::uint8_t* first, const std::uint8_t* last) { assign(first, static_cast<std::size_t>(last - first)); }
    RecordData(std::vector<std::uint8_t>::const_iterator first, std::vector<std::uint8_t>::const_iterator last)
        : RecordData(std::to_address(first), std::to_address(first) + (last - first)) {}
    RecordData(const RecordData& other) { assign(other.data(), other.size_); }
    RecordData(RecordData&& other) noexcept : size_(other.size_) {
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
        other.size_ = 0;
    }
    RecordData& operator=(const RecordData& other) {
        if (this != &other) {
            RecordData copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    RecordData& operator=(RecordData&& other) noexcept {
        if (this != &other) {
            release();
            size_ = other.size_;
            std::memcpy(bytes_, other.bytes_, sizeof bytes_);
            other.size_ = 0;
        }
        return *this;
    }
    ~RecordData() { release(); }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const std::uint8_t* data() const noexcept { return size_ <= kInPlace ? bytes_ : heap(); }
    std::uint8_t* data() noexcept { return size_ <= kInPlace ? bytes_ : heap(); }
    const std::uint8_t* begin() const noexcept { return data(); }
    const std::uint8_t* end() const noexcept { return data() + size_; }
    std::uint8_t* begin() noexcept { return data(); }
    std::uint8_t* end() noexcept { return data() + size_; }
    std::uint8_t operator[](std::size_t i) const noexcept { return data()[i]; }
    std::uint8_t& operator[](std::size_t i) noexcept { return data()[i]; }
    std::vector<std::uint8_t> bytes() const { return {begin(), end()}; }

    friend bool operator==(const RecordData& a, const RecordData& b) noexcept {
        return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
    }
    friend bool operator==(const RecordData& a, const std::vector<std::uint8_t>& b) noexcept {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    static constexpr std::size_t kInPlace = 8;
    std::uint8_t* heap() const noexcept {
        std::uint8_t* p;
        std::memcpy(&p, bytes_, sizeof p);
        return p;
    }
    void assign(const std::uint8_t* from, std::size_t n) {
        if (n > UINT16_MAX) throw std::bad_alloc();
        if (n > kInPlace) {
            auto* p = new std::uint8_t[n];  // the only throw: before anything is changed
            std::memcpy(p, from, n);
            std::memcpy(bytes_, &p, sizeof p);
        } else if (n > 0) {
            std::memcpy(bytes_, from, n);
        }
        size_ = static_cast<std::uint16_t>(n);
    }
    void release() noexcept {
        if (size_ > kInPlace) delete[] heap();
        size_ = 0;
    }

    // In place, or the heap's pointer (copied in and out: kept 2-aligned,
    // so that a record is 20 bytes).
    std::uint8_t bytes_[kInPlace] = {};
    std::uint16_t size_ = 0;
};

// One record as it goes to the device. Its bytes on the wire are
// count, offset (high byte first), type, data, checksum.
struct HexRecord {
    std::uint32_t line = 0;  // the file line it came from, or whose data it carries
    std::uint8_t type = kData;
    std::uint16_t offset = 0;
    RecordData data;
    bool madeUp = false;  // not in the file: a split part, an inserted address record, a packed record
};
static_assert(sizeof(HexRecord) == 20, "a plan holds one for every record of a file");

// A record's bytes, checksum included: at most 255 data bytes and five more.
inline constexpr std::size_t kMaxRecordData = 255;
inline constexpr std::size_t kMaxRecordBytes = kMaxRecordData + 5;
// Writes them to `out`; their count, 0 for a record of more than 255 data bytes.
std::size_t recordBytes(const HexRecord& record, std::uint8_t (&out)[kMaxRecordBytes]) noexcept;
std::vector<std::uint8_t> recordBytes(const HexRecord& record);
// The image bytes the record programs: its data for a data record, else none.
inline std::size_t imageBytes(const HexRecord& record) noexcept {
    return record.type == kData ? record.data.size() : 0;
}
std::string recordText(const HexRecord& record);  // ":LLAAAATT...CC"
// The extended linear address record that sets the base of `base`'s 64 KiB
// window, made up for the line it serves.
HexRecord linearAddressRecord(std::uint32_t line, std::uint32_t base);

struct HexError {
    std::uint32_t line = 0;  // 1-based
    std::string reason;
};

// A stretch of the memory image.
struct ImageRun {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> bytes;
};

// A record as it stands in the file; its data bytes are in HexFile::bytes.
// Kept small: a file of millions of records is held whole.
struct FileRecord {
    std::uint32_t dataAt = 0;  // its first data byte in HexFile::bytes
    std::uint32_t line = 0;
    std::uint16_t offset = 0;
    std::uint8_t type = kData;
    std::uint8_t length = 0;  // data bytes
};

// Where a data record's bytes land: at consecutive addresses, since no
// record runs past its 64 KiB window. Kept small, one for every record.
struct DataPiece {
    std::uint32_t address = 0;
    std::uint32_t record = 0;  // index in HexFile::records (its line and length are there)
};

struct HexFile {
    std::vector<FileRecord> records;  // in file order, the end-of-file record last
    std::vector<std::uint8_t> bytes;  // the records' data, in file order
    std::vector<ImageRun> image;      // the memory image: address order, adjacent bytes merged
    std::vector<DataPiece> pieces;    // address order
    std::uint64_t dataBytes = 0;
    std::uint32_t lines = 0;

    HexRecord record(std::size_t index) const;                   // records[index] with its data
    std::uint32_t lineOf(std::uint32_t address) const noexcept;  // the line whose data lands there; 0 if none
};

// The 16-bit value an extended address record of the file carries.
std::uint16_t addressValue(const HexFile& file, const FileRecord& record) noexcept;

// How offsets become addresses, as a device following the format reads them.
struct Addressing {
    std::uint8_t mode = 0;  // 0 (none: base 0), kExtendedSegment or kExtendedLinear
    std::uint32_t base = 0;

    bool wraps() const noexcept { return mode == kExtendedSegment; }  // offsets wrap within the segment
    std::uint64_t address(std::uint16_t offset, std::size_t i) const noexcept {
        return wraps() ? std::uint64_t{base} + ((offset + i) & 0xFFFF) : std::uint64_t{base} + offset + i;
    }
    bool operator==(const Addressing&) const = default;
};

// Errors kept in a ParseResult; the rest are counted.
constexpr std::size_t kErrorsKept = 20;

struct ParseResult {
    HexFile file;
    std::vector<HexError> errors;  // the first kErrorsKept, in line order
    std::size_t errorCount = 0;    // all of them: the file is fit to send only when there are none
    bool outOfMemory = false;      // the check could not be made: the file is not known to be fit
    bool pastWindowEnd = false;    // a data record runs past 0xFFFF of its segment or window (ambiguous)
    bool mixedBases = false;       // a data record under both kinds of base, neither 0 (ambiguous)
    bool ok() const noexcept { return errorCount == 0; }
};

// Reads and checks the whole text: start codes, hex digits, even length,
// byte counts, checksums, record types 00..05, extended address and start
// records, one end-of-file record last, no data record running past offset
// 0xFFFF nor under a segment and a linear base that are both set and not 0
// (readers differ on where either goes), no address written twice and,
// with a map, no data outside it. Line ends may be LF, CR LF or CR; empty
// lines are skipped; after the end-of-file record blank and white-space
// lines, NULs and Ctrl-Z may follow. Time O(n log n) in the records; memory
// a small multiple of the text.
ParseResult parseHexFile(std::string_view text, const MemoryMap* map) noexcept;

}  // namespace vellix::flash
