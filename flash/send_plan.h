// The records as they go to the device: the file's own, split where a
// record does not fit one frame or crosses a 64 KiB window, or the image
// packed into as few records as fit; blank records left out after an erase;
// the FlashRecord frame of each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "flash/hex_file.h"
#include "flash/memory_map.h"
#include "protocol/packet.h"

namespace vellix::flash {

// The FlashRecord request for the record. False when it does not fit in one
// frame (the request is then not to be sent).
bool buildRecordFrame(const HexRecord& record, Packet& request) noexcept;
bool recordFits(const HexRecord& record) noexcept;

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
    bool outOfMemory = false;  // memory ran out: no plan was made
};

// The file's records in file order. A data record that does not fit in one
// frame, or whose data crosses a 64 KiB boundary, is sent as parts that
// split only at 4-byte-aligned addresses, each 64 KiB window announced by
// an extended linear address record where the device's base must change.
// The device keeps whatever base it was last sent (by an earlier,
// interrupted run, say), so the first data record always has an address
// record before it.
SendPlan planFileRecords(const HexFile& file) noexcept;

// The memory image rebuilt as records that each carry as many data bytes as
// fit in a frame, in address order, under the same alignment and boundary
// rules; then the file's start address records and the end of file.
SendPlan planPackedRecords(const HexFile& file) noexcept;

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
// and bases are as planned. Should memory run out, nothing is left out.
BlankSkip skipBlankRecords(SendPlan& plan, const MemoryMap& map) noexcept;

}  // namespace vellix::flash
