// What the flasher's process sets up around a run: standard descriptors that
// are always open, and the signals (on Windows the console events) that ask
// it to stop.
//
// A stop request ends a flash between two exchanges: no request goes out
// after it, and the exchange in progress is given kStopGraceMs to end (a
// device that answers at all answers well within it; a silent one is not
// waited out). The link is closed, the last acknowledged record named, and
// the exit code is 128 + the signal's number.
//   POSIX    SIGINT 130, SIGTERM 143, SIGHUP 129
//   Windows  Ctrl-C 130, Ctrl-Break 149 (SIGBREAK), the console closed, log-off
//            or shut-down 129 (as SIGHUP)
// A second request ends the program at once; under --json it ends the wait
// at once instead, so that the JSON object is still printed, and a third
// one ends the program. A signal ignored when the program starts (nohup, a
// job started in the background) stays ignored. SIGPIPE is ignored, so that
// a reader that goes away costs the standard output only, and SIGXFSZ, so
// that a file-size limit is a write error with a message.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "device/backend.h"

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

inline constexpr std::uint32_t kStopGraceMs = 1000;
// What a transfer that a stop request cut short reports as its error code:
// one of the codes Windows leaves to applications, far above any errno.
inline constexpr std::uint32_t kStoppedTransferCode = 0x2000'0082;

// `inner` with waits that a stop request cuts short: a read waits in slices,
// looking at the request between them, and ends as timed out with
// kStoppedTransferCode once the grace has passed (at once after a second
// request under --json); nor is a write attempt begun then. The signal
// alone would not do: hidraw's wait and the simulated device's pace go on
// after it, and Windows delivers a console event on a thread of its own.
// Everything but the transfers is the inner backend's, as it is.
class StoppableBackend final : public ForwardingBackend {
public:
    using ForwardingBackend::ForwardingBackend;
    TransferResult write(OsHandle handle, const std::uint8_t (&report)[kReportSize],
                         std::uint32_t limitMs) const override;
    TransferResult read(OsHandle handle, std::uint8_t (&report)[kReportSize], std::uint32_t limitMs) const override;
};

// Installs the handlers for the life of the object and clears any earlier
// request; the previous handlers come back when it ends. `json`: a second
// request still lets the report be printed.
class StopHandlers {
public:
    explicit StopHandlers(bool json = false);
    ~StopHandlers();
    StopHandlers(const StopHandlers&) = delete;
    StopHandlers& operator=(const StopHandlers&) = delete;
};

// While one lives, a stop request cuts short a blocking read of the thread
// that made it: on POSIX the signal does (EINTR, since no handler restarts
// a call); on Windows the console's handler cancels the read.
class InterruptibleRead {
public:
    InterruptibleRead();
    ~InterruptibleRead();
    InterruptibleRead(const InterruptibleRead&) = delete;
    InterruptibleRead& operator=(const InterruptibleRead&) = delete;
};

}  // namespace vellix::cli
