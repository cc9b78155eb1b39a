// The memory image written out: as an Intel HEX file, as the bytes of a
// binary file, and its CRC-32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "flash/hex_file.h"

namespace vellix::flash {

// CRC-32 (the zlib one) of the image's bytes in address order, gaps left out.
std::uint32_t imageCrc32(const std::vector<ImageRun>& image) noexcept;
std::uint32_t crc32(const std::uint8_t* data, std::size_t n, std::uint32_t crc = 0) noexcept;

// The runs as an Intel HEX file with extended linear address records, and
// the start address record, when there is one, before the end of file.
// Empty only when memory ran out: the text always ends with the end of file.
std::string toIntelHex(const std::vector<ImageRun>& image,
                       const std::optional<HexRecord>& start = std::nullopt) noexcept;

// A binary file's bytes: the image from its lowest to its highest address,
// gaps filled with `fill` (0xFF: what an erased flash holds). Nothing when
// that span is longer than `limit` bytes or memory ran out; empty for an
// empty image.
inline constexpr std::uint64_t kMaxBinaryBytes = 256ull << 20;
std::optional<std::string> toBinary(const std::vector<ImageRun>& image, std::uint8_t fill = 0xFF,
                                    std::uint64_t limit = kMaxBinaryBytes) noexcept;

}  // namespace vellix::flash
