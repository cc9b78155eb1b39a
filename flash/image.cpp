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

std::uint32_t crc32(const std::uint8_t* data, std::size_t n, std::uint32_t crc) noexcept {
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
