// What the flasher's process sets up around a run: standard descriptors that
// are always open, and the signals (on Windows the console events) that ask
// it to stop.
//
// A stop request ends a flash between two exchanges, never inside one: the
// link is closed, the last acknowledged record named, and the exit code is
// 128 + the signal's number.
//   POSIX    SIGINT 130, SIGTERM 143, SIGHUP 129
//   Windows  Ctrl-C 130, Ctrl-Break 149 (SIGBREAK), the console closed, log-off
//            or shut-down 129 (as SIGHUP)
// A second request ends the program at once. SIGPIPE is ignored, so that a
// reader that goes away costs the standard output only, and SIGXFSZ, so that
// a file-size limit is a write error with a message.
#pragma once

#include <atomic>
#include <string>

namespace vellix::cli {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file the program opens later (a device node above all) becomes its
// standard input, output or error. Nothing on Windows.
void keepStandardDescriptors();

// The signal number of the first stop request since the handlers were
// installed; 0 for none.
int stopSignal();
// Set with the first stop request; the session looks at it between exchanges.
const std::atomic<bool>& stopRequested();
// "SIGTERM", "Ctrl-Break", ...
std::string stopName(int signal);

// Installs the handlers for the life of the object and clears any earlier
// request; the previous handlers come back when it ends.
class StopHandlers {
public:
    StopHandlers();
    ~StopHandlers();
    StopHandlers(const StopHandlers&) = delete;
    StopHandlers& operator=(const StopHandlers&) = delete;
};

}  // namespace vellix::cli
