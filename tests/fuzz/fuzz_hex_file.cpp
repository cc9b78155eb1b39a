// The engine's Intel HEX parser and send plans, for any text. When the
// parser calls a file fit to send:
//   - its image is sorted, merged and within the memory map;
//   - the file written back from its records, and from its image, parses
//     to the same image;
//   - both send plans consist of records that each fit one frame, whose
//     frame reads back (CRC right) to the record's bytes, checksum right;
//   - a device that follows the records' addressing ends up holding exactly
//     the image, no address written twice, whatever base it held before a
//     plan was sent;
//   - the image's CRC-32 is that of a bitwise reference.
// Errors, when there are any, come in line order and name a line of the file.
#include <algorithm>
#include <map>
#include <string>
#include <string_view>

#include "flash/hex_file.h"
#include "flash/image.h"
#include "flash/send_plan.h"
#include "reference.h"

using namespace vellix;
using namespace vellix::fuzz;

namespace {

// What a device following the format programs from the records, in order.
// Records that are to be sent must each fit one frame.
Image programmed(const std::vector<flash::HexRecord>& records, bool sent) {
    Image image;
    // A device keeps the base an earlier run left: what is sent sets its own.
    int mode = sent ? 4 : 0;  // 0 none, 2 segment, 4 linear
    std::uint64_t base = sent ? 0x5A5A0000 : 0;
    for (const auto& r : records) {
        const Bytes bytes = flash::recordBytes(r);
        unsigned sum = 0;
        for (std::uint8_t b : bytes) sum += b;
        FUZZ_CHECK((sum & 0xFF) == 0);
        FUZZ_CHECK(bytes.size() == r.data.size() + 5 && bytes[0] == r.data.size() && bytes[3] == r.type);

        Packet frame;
        if (!sent) {
            FUZZ_CHECK(flash::recordFits(r) == flash::buildRecordFrame(r, frame));
        } else {
            FUZZ_CHECK(flash::recordFits(r));
            FUZZ_CHECK(flash::buildRecordFrame(r, frame));
            const auto decoded = refReadRequest(frame.bytes, sizeof frame.bytes);
            FUZZ_CHECK(decoded.has_value());
            FUZZ_CHECK(decoded->payload.size() == bytes.size() + 1 && decoded->payload[0] == 0x03);
            FUZZ_CHECK(std::equal(bytes.begin(), bytes.end(), decoded->payload.begin() + 1));
        }

        switch (r.type) {
            case flash::kData:
                for (std::size_t i = 0; i < r.data.size(); ++i) {
                    const std::uint64_t a = mode == 2 ? base + ((r.offset + i) & 0xFFFF) : base + r.offset + i;
                    FUZZ_CHECK(image.emplace(a, r.data[i]).second);  // written once
                }
                break;
            case flash::kEndOfFile: mode = 0; base = 0; break;
            case flash::kExtendedSegment: mode = 2; base = std::uint64_t{r.data[0] * 256u + r.data[1]} << 4; break;
            case flash::kExtendedLinear: mode = 4; base = std::uint64_t{r.data[0] * 256u + r.data[1]} << 16; break;
            default: break;
        }
    }
    return image;
}

std::uint32_t refCrc32(const Image& image) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const auto& [address, byte] : image) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Half the inputs are checked against a device of 128 KiB at 0x08000000.
    const flash::MemoryMap map{0x08000000, 0x20000};
    const flash::MemoryMap* useMap = size > 0 && (data[size - 1] & 1) ? &map : nullptr;

    const flash::ParseResult parsed = flash::parseHexFile(text, useMap);
    const flash::HexFile& file = parsed.file;
    for (std::size_t i = 0; i < parsed.errors.size(); ++i) {
        FUZZ_CHECK(!parsed.errors[i].reason.empty());
        FUZZ_CHECK(parsed.errors[i].line >= 1 && parsed.errors[i].line <= std::max<std::uint32_t>(file.lines, 1));
        if (i > 0) FUZZ_CHECK(parsed.errors[i - 1].line <= parsed.errors[i].line);
    }
    if (!parsed.ok()) return 0;

    FUZZ_CHECK(!file.records.empty() && file.records.back().type == flash::kEndOfFile);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < file.image.size(); ++i) {
        const auto& run = file.image[i];
        FUZZ_CHECK(!run.bytes.empty());
        if (i > 0) FUZZ_CHECK(file.image[i - 1].address + file.image[i - 1].bytes.size() < run.address);
        if (useMap) FUZZ_CHECK(run.address >= map.base && run.address + run.bytes.size() <= map.base + map.size);
        total += run.bytes.size();
    }
    FUZZ_CHECK(total == file.dataBytes);
    const Image image = imageOf(file.image);

    std::vector<flash::HexRecord> records;
    for (std::size_t i = 0; i < file.records.size(); ++i) records.push_back(file.record(i));
    FUZZ_CHECK(programmed(records, false) == image);
    FUZZ_CHECK(programmed(flash::planFileRecords(file).records, true) == image);
    FUZZ_CHECK(programmed(flash::planPackedRecords(file).records, true) == image);
    FUZZ_CHECK(flash::imageCrc32(file.image) == refCrc32(image));

    std::string rewritten;
    for (const auto& r : records) rewritten += flash::recordText(r) + "\r\n";
    const flash::ParseResult again = flash::parseHexFile(rewritten, useMap);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(imageOf(again.file.image) == image);

    const flash::ParseResult fromImage = flash::parseHexFile(flash::toIntelHex(file.image), useMap);
    FUZZ_CHECK(fromImage.ok());
    FUZZ_CHECK(imageOf(fromImage.file.image) == image);
    return 0;
}
