/*
 * Turns command line text into numbers, sizes, seconds, memory maps and device IDs, with an empty
 * optional for whatever is refused. parseWhole does the digit work and the overflow check;
 * parseSize adds a suffix to it, and parseMemoryMap joins the two. The functions keep no state.
 */
#include "cli/numbers.h"

#include <limits>

namespace vellix::cli {
namespace {

// Gives -1 for a character that is no digit in this radix: 'A' counts as 10, which is refused in
// decimal and taken in hexadecimal.
int digitOf(char c, unsigned radix) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    return d < static_cast<int>(radix) ? d : -1;
}

}  // namespace

std::optional<std::uint64_t> parseWhole(std::string_view t, std::uint64_t min, std::uint64_t max) {
    unsigned radix = 10;
    // A bare "0x" is too short to count as a prefix, stays decimal and is refused at the x.
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        radix = 16;
        t.remove_prefix(2);
    }
    if (t.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : t) {
        const int d = digitOf(c, radix);
        if (d < 0) return std::nullopt;
        // Tests before multiplying, since a wrapped value could land within the range again. In
        // decimal, 1844674407370955161 may still take a 5 but not a 6.
        if (v > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(d)) / radix) return std::nullopt;
        v = v * radix + static_cast<unsigned>(d);
    }
    if (v < min || v > max) return std::nullopt;
    return v;
}

std::optional<std::uint64_t> parseSize(std::string_view t, std::uint64_t min, std::uint64_t max) {
    unsigned shift = 0;
    if (!t.empty()) {
        switch (t.back()) {
            case 'K': case 'k': shift = 10; break;
            case 'M': case 'm': shift = 20; break;
            case 'G': case 'g': shift = 30; break;
            default: break;
        }
        if (shift != 0) t.remove_suffix(1);  // K, M and G are no hexadecimal digits
    }
    // The limit is lowered by the shift, so that shifting back cannot lose high bits; min and max
    // then apply to the bytes. "64K" is 64 << 10 = 65536.
    const auto v = parseWhole(t, 0, std::numeric_limits<std::uint64_t>::max() >> shift);
    if (!v) return std::nullopt;
    const std::uint64_t bytes = *v << shift;
    if (bytes < min || bytes > max) return std::nullopt;
    return bytes;
}

std::optional<double> parseSeconds(std::string_view t, double max) {
    const std::size_t dot = t.find('.');
    const std::string_view whole = t.substr(0, dot);
    const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : t.substr(dot + 1);
    // "5." and ".5" are taken; "." and an empty text are not.
    if (whole.empty() && fraction.empty()) return std::nullopt;
    double v = 0;
    for (char c : whole) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
        // Checked at each digit, so that a long run of digits stops early.
        if (v > max) return std::nullopt;
    }
    double scale = 0.1;
    for (char c : fraction) {
        if (c < '0' || c > '9') return std::nullopt;
        v += (c - '0') * scale;
        scale /= 10;
    }
    if (v > max) return std::nullopt;
    return v;
}

std::optional<MemoryMap> parseMemoryMap(std::string_view text) {
    constexpr std::uint64_t kAddressSpace = 1ull << 32;
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto base = parseWhole(text.substr(0, colon), 0, kAddressSpace - 1);
    const auto size = parseSize(text.substr(colon + 1), 1, kAddressSpace);
    // Both are at most about 2^32, so the 64-bit sum cannot wrap. 0xFFFF0000:64K ends exactly at
    // 2^32 and is taken.
    if (!base || !size || *base + *size > kAddressSpace) return std::nullopt;
    return MemoryMap{static_cast<std::uint32_t>(*base), *size};
}

std::optional<DeviceId> parseDeviceId(std::string_view text) {
    const auto hex16 = [](std::string_view t) -> std::optional<std::uint16_t> {
        if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t.remove_prefix(2);
        // Four digits at most keep v within 16 bits.
        if (t.empty() || t.size() > 4) return std::nullopt;
        std::uint16_t v = 0;
        for (char c : t) {
            const int d = digitOf(c, 16);
            if (d < 0) return std::nullopt;
            v = static_cast<std::uint16_t>(v * 16 + d);
        }
        return v;
    };
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto vendor = hex16(text.substr(0, colon));
    const auto product = hex16(text.substr(colon + 1));
    if (!vendor || !product) return std::nullopt;
    return DeviceId{*vendor, *product};
}

}  // namespace vellix::cli
