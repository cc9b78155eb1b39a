// Intel HEX files for the flasher: the whole file read and validated before
// anything reaches a device, and the records that will be sent, each one
// small enough for one FlashRecord frame.
//
// Everything here is pure: text in, records and errors out, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/packet.h"

namespace vellix::cli {

enum RecordType : std::uint8_t {
    kData = 0x00,
    kEndOfFile = 0x01,
    kExtendedSegment = 0x02,
    kStartSegment = 0x03,
    kExtendedLinear = 0x04,
    kStartLinear = 0x05,
};

// The device's memory, when known: [base, base + size).
struct MemoryMap {
    std::uint32_t base = 0;
    std::uint64_t size = 0;
};

// One record as it goes to the device. Its bytes on the wire are
// count, offset (high byte first), type, data, checksum.
struct HexRecord {
    std::uint32_t line = 0;  // the file line it came from, or whose data it carries
    std::uint8_t type = kData;
    std::uint16_t offset = 0;
    std::vector<std::uint8_t> data;
    bool madeUp = false;  // not in the file: a split part, an inserted address record, a packed record
};

std::vector<std::uint8_t> recordBytes(const HexRecord& record);  // checksum included
// The image bytes the record programs: its data for a data record, else none.
inline std::size_t imageBytes(const HexRecord& record) { return record.type == kData ? record.data.size() : 0; }
std::string recordText(const HexRecord& record);                // ":LLAAAATT...CC"

// The FlashRecord request for the record. False when it does not fit in one frame.
bool buildRecordFrame(const HexRecord& record, Packet& request);
bool recordFits(const HexRecord& record);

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
    std::size_t dataAt = 0;  // its first data byte in HexFile::bytes
    std::uint32_t line = 0;
    std::uint16_t offset = 0;
    std::uint8_t type = kData;
    std::uint8_t length = 0;  // data bytes
};

// Where a data record's bytes land: one piece, or two when a
// segment-relative offset wraps.
struct DataPiece {
    std::uint32_t address = 0;
    std::uint32_t line = 0;
    std::uint32_t record = 0;  // index in HexFile::records
    std::uint8_t start = 0;    // its first byte within the record's data
    std::uint8_t length = 0;
};

struct HexFile {
    std::vector<FileRecord> records;  // in file order, the end-of-file record last
    std::vector<std::uint8_t> bytes;  // the records' data, in file order
    std::vector<ImageRun> image;      // the memory image: address order, adjacent bytes merged
    std::vector<DataPiece> pieces;    // address order
    std::uint64_t dataBytes = 0;
    std::uint32_t lines = 0;

    HexRecord record(std::size_t index) const;          // records[index] with its data
    std::uint32_t lineOf(std::uint32_t address) const;  // the line whose data lands there; 0 if none
};

// Errors kept in a ParseResult; the rest are counted.
constexpr std::size_t kErrorsKept = 20;

struct ParseResult {
    HexFile file;
    std::vector<HexError> errors;  // the first kErrorsKept, in line order
    std::size_t errorCount = 0;    // all of them: the file is fit to send only when there are none
    bool ok() const { return errorCount == 0; }
};

// Reads and checks the whole text: start codes, hex digits, even length,
// byte counts, checksums, record types 00..05, extended address and start
// records, one end-of-file record last, no address written twice and, with a
// map, no data outside it. Line ends may be LF or CR LF; empty lines are
// skipped. Time O(n log n) in the records; memory a small multiple of the text.
ParseResult parseHexFile(std::string_view text, const MemoryMap* map);

// Why a file record was sent as several.
struct Split {
    std::uint32_t line = 0;
    std::size_t parts = 0;
    bool tooLong = false;        // its frame would not fit
    bool crossesWindow = false;  // its data crosses a 64 KiB boundary
};

struct SendPlan {
    std::vector<HexRecord> records;
    std::vector<Split> splits;
    std::size_t addressRecordsAdded = 0;
};

// The file's records in file order. A data record that does not fit in one
// frame, or whose data crosses a 64 KiB boundary, is sent as parts that
// split only at 4-byte-aligned addresses, each 64 KiB window announced by
// an extended linear address record where the device's base must change.
// The device keeps whatever base it was last sent (by an earlier,
// interrupted run, say), so the first data record always has an address
// record before it.
SendPlan planFileRecords(const HexFile& file);

// The memory image rebuilt as records that each carry as many data bytes as
// fit in a frame, in address order, under the same alignment and boundary
// rules; then the file's start address records and the end of file.
SendPlan planPackedRecords(const HexFile& file);

// What skipBlankRecords left out.
struct BlankSkip {
    std::size_t dataRecords = 0;
    std::uint64_t bytes = 0;
    std::size_t addressRecords = 0;
};

// After an erase the map's memory holds 0xFF, so a planned data record whose
// bytes are all 0xFF and lie inside the map need not be sent: drops those,
// then every address record that no data record follows before the next
// address record. The records that stay keep their boundaries, so alignment
// and bases are as planned.
BlankSkip skipBlankRecords(SendPlan& plan, const MemoryMap& map);

// CRC-32 (the zlib one) of the image's bytes in address order, gaps left out.
std::uint32_t imageCrc32(const std::vector<ImageRun>& image);
std::uint32_t crc32(const std::uint8_t* data, std::size_t n, std::uint32_t crc = 0);

// The runs as an Intel HEX file with extended linear address records, and
// the start address record, when there is one, before the end of file.
std::string toIntelHex(const std::vector<ImageRun>& image, const std::optional<HexRecord>& start = std::nullopt);

}  // namespace vellix::cli
