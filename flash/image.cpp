#include "flash/image.h"

#include <algorithm>
#include <array>

namespace vellix::flash {
namespace {

constexpr std::uint64_t kWindow = 0x10000;  // what one 16-bit record offset reaches

std::string intelHex(const std::vector<ImageRun>& image, const std::optional<HexRecord>& start) {
    std::string out;
    bool based = false;
    std::uint32_t base = 0;
    for (const ImageRun& run : image) {
        std::size_t s = 0;
        while (s < run.bytes.size()) {
            const std::uint64_t a = std::uint64_t{run.address} + s;
            const auto window = static_cast<std::uint32_t>(a & ~0xFFFFull);
            if (!based || window != base) {
                out += recordText(linearAddressRecord(0, window)) + "\n";
                based = true;
                base = window;
            }
            const std::size_t n = std::min<std::size_t>(
                {16, run.bytes.size() - s, static_cast<std::size_t>(kWindow - (a & 0xFFFF))});
            HexRecord r{0, kData, static_cast<std::uint16_t>(a & 0xFFFF),
                        RecordData(run.bytes.data() + s, run.bytes.data() + s + n), true};
            out += recordText(r) + "\n";
            s += n;
        }
    }
    if (start) out += recordText(*start) + "\n";
    out += ":00000001FF\n";
    return out;
}


}  // namespace

// Slicing by eight: one table per byte of an 8-byte step, made at compile
// time. Byte by byte, the CRC took a quarter of a large file's check.
constexpr auto kCrcTables = [] {
    std::array<std::array<std::uint32_t, 256>, 8> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][i] = c;
    }
    for (std::size_t k = 1; k < t.size(); ++k)
        for (std::size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}();

std::uint32_t crc32(const std::uint8_t* data, std::size_t n, std::uint32_t crc) noexcept {
    const auto& t = kCrcTables;
    const auto word = [](const std::uint8_t* p) {
        return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
    };
    crc = ~crc;
    for (; n >= 8; data += 8, n -= 8) {
        const std::uint32_t lo = crc ^ word(data), hi = word(data + 4);
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][hi & 0xFF] ^
              t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    }
    for (; n > 0; ++data, --n) crc = t[0][(crc ^ *data) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

std::uint32_t imageCrc32(const std::vector<ImageRun>& image) noexcept {
    std::uint32_t crc = 0;
    for (const ImageRun& run : image) crc = crc32(run.bytes.data(), run.bytes.size(), crc);
    return crc;
}


std::string toIntelHex(const std::vector<ImageRun>& image, const std::optional<HexRecord>& start) noexcept {
    try {
        return intelHex(image, start);
    } catch (...) {  // memory ran out
        return {};
    }
}

std::optional<std::string> toBinary(const std::vector<ImageRun>& image, std::uint8_t fill, std::uint64_t limit) noexcept {
    if (image.empty()) return std::string();
    const std::uint64_t low = image.front().address;
    const std::uint64_t high = std::uint64_t{image.back().address} + image.back().bytes.size();
    if (high - low > limit) return std::nullopt;
    try {
        std::string out(static_cast<std::size_t>(high - low), static_cast<char>(fill));
        for (const ImageRun& run : image)
            std::copy(run.bytes.begin(), run.bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(run.address - low));
        return out;
    } catch (...) {  // memory ran out
        return std::nullopt;
    }
}

}  // namespace vellix::flash
