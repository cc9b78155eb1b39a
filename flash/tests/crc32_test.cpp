// The image's CRC-32 against zlib's, over lengths and alignments around
// each 8-byte step, and chained over pieces as the image's runs chain it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "flash/image.h"

namespace {

// Passing an earlier result as crc makes zlib carry on from it, so a chain of calls gives the CRC
// of the pieces laid end to end. The default 0 starts afresh.
std::uint32_t zlibCrc(const std::uint8_t* p, std::size_t n, std::uint32_t crc = 0) {
    return static_cast<std::uint32_t>(::crc32(crc, p, static_cast<uInt>(n)));
}

TEST(Crc32, AgreesWithZlib) {
    std::mt19937 random(7);
    std::vector<std::uint8_t> bytes(4096 + 64);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    // The furthest read ends at 7 + 4096 = 4103, within the 4160 bytes made above.
    for (std::size_t offset = 0; offset < 8; ++offset)
        for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 1000u, 4096u}) {
            const std::uint8_t* p = bytes.data() + offset;
            EXPECT_EQ(vellix::flash::crc32(p, n), zlibCrc(p, n)) << "offset " << offset << ", " << n << " bytes";
        }
    std::vector<vellix::flash::ImageRun> runs;
    std::uint32_t address = 0;
    // The step moves `at` by the old length before it works out the new one: 1, 4, 13, 40, 24 and
    // so on, never above 97.
    for (std::size_t at = 0, n = 1; at + n <= bytes.size(); at += n, n = n * 3 % 97 + 1) {
        runs.push_back({address, {bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                  bytes.begin() + static_cast<std::ptrdiff_t>(at + n)}});
        // The 16-byte gaps keep the runs apart in address. They must leave the CRC unchanged,
        // since the zlib chain below sees the bytes alone.
        address += static_cast<std::uint32_t>(n) + 16;
    }
    std::uint32_t chained = 0;
    for (const auto& r : runs) chained = zlibCrc(r.bytes.data(), r.bytes.size(), chained);
    EXPECT_EQ(vellix::flash::imageCrc32(runs), chained);
}

}  // namespace
