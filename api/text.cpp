#include "api/text.h"

#include <cstdio>
#include <cstring>

namespace vellix::api {

std::optional<std::u16string> fromUtf8(const std::string& text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t c = 0;
        std::uint32_t least = 0;
        if (lead < 0x80) {
            c = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1, c = lead & 0x1F, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, c = lead & 0x0F, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, c = lead & 0x07, least = 0x10000;
        } else {
            return std::nullopt;
        }
        if (i + extra >= text.size() && extra > 0) return std::nullopt;  // cut short
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            c = (c << 6) | (next & 0x3F);
        }
        if (c < least || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) return std::nullopt;
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
        i += extra + 1;
    }
    return out;
}

std::optional<std::filesystem::path> fileSystemPath(const std::string& text) {
#if defined(_WIN32)
    const std::optional<std::u16string> wide = fromUtf8(text);
    if (!wide) return std::nullopt;
    return std::filesystem::path(std::wstring(wide->begin(), wide->end()));
#else
    return std::filesystem::path(text);
#endif
}

std::string hexBytes(const std::uint8_t* bytes, std::size_t n) {
    std::string out;
    char b[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", bytes[i]);
        if (i > 0) out += ' ';
        out += b;
    }
    return out;
}

std::string hexAddress(std::uint32_t address) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(address));
    return b;
}

std::string systemError(std::uint32_t code) {
    std::string text = "system error " + std::to_string(code);
#if !defined(_WIN32)
    char buffer[128];
    const char* words = strerror_r(static_cast<int>(code), buffer, sizeof buffer);  // GNU's: no shared buffer
    if (words != nullptr && *words != 0) text += std::string(", ") + words;
#endif
    return text;
}

}  // namespace vellix::api
