/*
 * Converts text where the program meets the system, with one set of functions for Windows and
 * another for elsewhere. On Windows, paths and console output pass through widen, and system
 * messages come back through narrow; elsewhere bytes go through unchanged. No state is kept
 * between calls.
 */
#include "cli/text.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

namespace vellix::cli {

void setBinaryMode([[maybe_unused]] std::FILE* in) {
#if defined(_WIN32)
    _setmode(_fileno(in), _O_BINARY);
#endif
}

int fileNumber(std::FILE* stream) {
#if defined(_WIN32)
    return _fileno(stream);
#else
    return fileno(stream);
#endif
}

#if defined(_WIN32)

// The first call only measures, the second fills a string of exactly that size. Lengths are passed
// explicitly, so no NUL is counted; a length of zero is an error to the API, hence the early
// return.
std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string systemMessage(unsigned long code) {
    wchar_t* text = nullptr;
    // The system allocates the buffer, which LocalFree must release after the copy. Inserts are
    // ignored because no arguments are supplied for them.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = n > 0 ? narrow(std::wstring_view(text, n)) : std::string();
    if (text != nullptr) LocalFree(text);
    // Messages end in a full stop and a line break: "Access is denied.\r\n" becomes "Access is
    // denied", ready to stand inside a sentence.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    if (out.empty()) out = "system error " + std::to_string(code);
    return out;
}

std::string systemErrorText(unsigned long code) { return systemMessage(code); }

std::filesystem::path fsPath(const std::string& name) { return std::filesystem::path(widen(name)); }

bool writeText(std::FILE* out, std::string_view text) {
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(out)));
    DWORD mode = 0;
    if (h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode)) {
        // WriteConsoleW bypasses the stream's buffer, so text already buffered must go out first
        // to keep its order.
        std::fflush(out);
        const std::wstring wide = widen(text);
        std::size_t done = 0;
        while (done < wide.size()) {
            DWORD n = 0;
            // 20000 units go out as 8192, 8192 and 3616 if each call takes its whole chunk; a
            // shorter write resumes after the units taken.
            const auto chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
            if (!WriteConsoleW(h, wide.data() + done, chunk, &n, nullptr) || n == 0) {
                // WriteConsoleW does not set errno, which callers read after false.
                errno = EIO;
                return false;
            }
            done += n;
        }
        return true;
    }
    return std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0;
}

#else

std::string systemErrorText(unsigned long code) {
    const char* text = std::strerror(static_cast<int>(code));
    return text != nullptr && *text != 0 ? text : "system error " + std::to_string(code);
}

std::filesystem::path fsPath(const std::string& name) { return std::filesystem::path(name); }

bool writeText(std::FILE* out, std::string_view text) {
    // The flush brings out errors that buffering would hide, such as a full disk.
    return std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0;
}

#endif

}  // namespace vellix::cli
