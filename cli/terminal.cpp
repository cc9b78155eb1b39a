/*
 * Works out how wide the terminal behind a stream is. The system is asked first, and COLUMNS
 * counts only when that gives no width; a stream that is no terminal gets 0 whatever COLUMNS says.
 */
#include "cli/terminal.h"

#include <cstdlib>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace vellix::cli {
namespace {

int columnsFromEnvironment() {
    const char* text = std::getenv("COLUMNS");
    if (text == nullptr || *text == 0) return 0;
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    // The whole text must be a number from 1 to 9999: "80x" stops at the x, and 10000 is out of
    // range, so both give 0.
    return *end == 0 && n > 0 && n < 10000 ? static_cast<int>(n) : 0;
}

}  // namespace

#if defined(_WIN32)

bool isTerminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

int terminalColumns(std::FILE* stream) {
    if (!isTerminal(stream)) return 0;
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (h != INVALID_HANDLE_VALUE && GetConsoleScreenBufferInfo(h, &info)) {
        // Both edges belong to the window: Left 0 and Right 79 make 80 columns.
        const int n = info.srWindow.Right - info.srWindow.Left + 1;
        if (n > 0) return n;
    }
    return columnsFromEnvironment();
}

#else

bool isTerminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

int terminalColumns(std::FILE* stream) {
    if (!isTerminal(stream)) return 0;
    winsize size{};
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return columnsFromEnvironment();
}

#endif

}  // namespace vellix::cli
