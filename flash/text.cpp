/*
 * Converts text between UTF-8 and UTF-16 and writes bytes and addresses in upper-case hex. Both
 * readers of UTF-8 step through the text with the same decoder, so they accept the same sequences
 * and part ways only when it returns 0: the strict one gives up, the lenient one puts U+FFFD and
 * moves on by one byte. The way back joins surrogate pairs itself. No state is kept between calls.
 */
#include "flash/text.h"

namespace vellix::flash {
namespace {

// The character that starts at `p`: its length in bytes, or 0 when it is
// not well-formed UTF-8.
std::size_t decode(const unsigned char* p, const unsigned char* end, std::uint32_t& c) {
    // The lead byte is read unchecked, so `p` must be before `end`; both callers' loops see to
    // that.
    const unsigned lead = *p;
    std::size_t extra = 0;
    std::uint32_t least = 0;
    if (lead < 0x80) {
        c = lead;
        return 1;
    }
    // `least` is the smallest character that needs this length: C0 AF comes to 0x2F, below 0x80,
    // and is refused as overlong.
    if ((lead & 0xE0) == 0xC0) extra = 1, c = lead & 0x1F, least = 0x80;
    else if ((lead & 0xF0) == 0xE0) extra = 2, c = lead & 0x0F, least = 0x800;
    else if ((lead & 0xF8) == 0xF0) extra = 3, c = lead & 0x07, least = 0x10000;
    else return 0;
    // `extra` leaves out the lead byte, hence `<=`: E2 82 at the end has two bytes left and needs
    // three.
    if (static_cast<std::size_t>(end - p) <= extra) return 0;  // cut short
    for (std::size_t k = 1; k <= extra; ++k) {
        if ((p[k] & 0xC0) != 0x80) return 0;
        c = (c << 6) | (p[k] & 0x3F);
    }
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) return 0;
    return extra + 1;
}

void append(std::u16string& out, std::uint32_t c) {
    if (c >= 0x10000) {
        // Twenty bits remain, ten for each half: U+1F600 leaves 0xF600, which gives D83D and DE00.
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (c >> 10));
        out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
        out += static_cast<char16_t>(c);
    }
}

const unsigned char* bytesOf(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

bool isUtf8(std::string_view text) { return fromUtf8(text).has_value(); }

std::optional<std::u16string> fromUtf8(std::string_view text) {
    std::u16string out;
    const unsigned char* end = bytesOf(text) + text.size();
    for (const unsigned char* p = bytesOf(text); p < end;) {
        std::uint32_t c = 0;
        const std::size_t n = decode(p, end, c);
        if (n == 0) return std::nullopt;
        append(out, c);
        p += n;
    }
    return out;
}

std::u16string toUtf16(std::string_view text) {
    std::u16string out;
    const unsigned char* end = bytesOf(text) + text.size();
    for (const unsigned char* p = bytesOf(text); p < end;) {
        std::uint32_t c = 0;
        const std::size_t n = decode(p, end, c);
        // After a failure `c` may hold a half-built value, so `n` alone decides. Moving on by one
        // byte keeps a good character behind a bad byte.
        append(out, n == 0 ? 0xFFFD : c);
        p += n == 0 ? 1 : n;
    }
    return out;
}

std::string toUtf8(const std::u16string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t c = text[i];
        const bool paired = c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                            text[i + 1] < 0xE000;
        // `++i` consumes the low half, so the loop does not meet it again as a lone one.
        if (paired) c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        else if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;  // a lone half has no UTF-8
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string hexBytes(const std::uint8_t* bytes, std::size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i != 0) out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string hexAddress(std::uint32_t address) {
    std::string out = "0x";
    // Eight digits whatever the value; `shift` is signed so that the loop can end below 0.
    for (int shift = 28; shift >= 0; shift -= 4) out += "0123456789ABCDEF"[(address >> shift) & 15];
    return out;
}

}  // namespace vellix::flash
