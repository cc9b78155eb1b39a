/*
 * Turns UTF-8 file names into file system paths and system error codes into message text.
 */
#include "api/text.h"

#include <cstdio>
#include <cstring>

namespace vellix::api {

std::optional<std::filesystem::path> fileSystemPath(const std::string& text) {
#if defined(_WIN32)
    const std::optional<std::u16string> wide = fromUtf8(text);
    if (!wide) return std::nullopt;
    // wchar_t is 16 bits on Windows, so copying unit by unit keeps surrogate pairs intact.
    return std::filesystem::path(std::wstring(wide->begin(), wide->end()));
#else
    return std::filesystem::path(text);
#endif
}

std::string systemError(std::uint32_t code) {
    std::string text = "system error " + std::to_string(code);
#if !defined(_WIN32)
    char buffer[128];
    // The text may lie outside buffer, so only the returned pointer is read.
    const char* words = strerror_r(static_cast<int>(code), buffer, sizeof buffer);  // GNU's: no shared buffer
    if (words != nullptr && *words != 0) text += std::string(", ") + words;
#endif
    return text;
}

}  // namespace vellix::api
