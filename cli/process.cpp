#include "cli/process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace vellix::cli {
namespace {

// A wait is looked at this often: the longest a stop request waits to be seen.
constexpr std::uint32_t kSliceMs = 100;

std::atomic<int> firstSignal{0};
std::atomic<bool> requested{false};
std::atomic<int> requests{0};
std::atomic<bool> hurry{false};  // a second request under --json: no grace
std::atomic<bool> secondReports{false};

// Only the first request counts; later ones are the caller's to end the program.
bool request(int signal) {
    int none = 0;
    const bool first = firstSignal.compare_exchange_strong(none, signal);
    requested.store(true);
    return first;
}

// What becomes of the n-th request beyond stopping: false ends the program.
bool survives(int n) {
    if (n <= 1) return true;
    if (n == 2 && secondReports.load()) {
        hurry.store(true);
        return true;
    }
    return false;
}

#if defined(_WIN32)

constexpr int kSigBreak = 21;  // the C runtime's SIGBREAK
constexpr int kSigHangup = 1;

// The thread whose read a stop cuts short, kept open for the process's life.
std::atomic<HANDLE> readingThread{nullptr};
std::atomic<bool> reading{false};

// The console's handler runs on a thread of its own: a read of the main
// thread is cancelled from here. It may not have begun yet, so the cancel
// is tried for a while.
void cancelRead() {
    for (int i = 0; i < 50 && reading.load(); ++i) {
        if (CancelSynchronousIo(readingThread.load())) return;
        Sleep(20);
    }
}

// Windows calls no handler for a Ctrl-C that the process was started to
// ignore: that one stays ignored by itself.
BOOL WINAPI onConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT: {
            request(event == CTRL_C_EVENT ? SIGINT : kSigBreak);
            if (!survives(requests.fetch_add(1) + 1)) return FALSE;
            cancelRead();
            return TRUE;
        }
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            request(kSigHangup);
            hurry.store(true);  // Windows gives the process a few seconds only
            cancelRead();
            // The process ends as soon as this returns: hold it here so that
            // the run can close the link and report. Windows ends it after a
            // few seconds anyway, and the run's exit ends it sooner.
            for (;;) Sleep(1000);
        default: return FALSE;
    }
}

#else

const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t kStops = sizeof kStopSignals / sizeof kStopSignals[0];
const int kIgnored[] = {SIGPIPE, SIGXFSZ};
struct sigaction saved[kStops + sizeof kIgnored / sizeof kIgnored[0]];
// Whether each stop signal has this program's handler (not one ignored at start).
std::atomic<bool> handled[kStops];

// The default action back on every signal handled here, and on no other.
void endOnNext() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (std::size_t i = 0; i < kStops; ++i)
        if (handled[i].load()) sigaction(kStopSignals[i], &dfl, nullptr);
}

extern "C" void onStopSignal(int signal) {
    const int savedErrno = errno;
    request(signal);
    const int n = requests.fetch_add(1) + 1;
    if (!survives(n)) {
        // Another signal, come before the default action was back.
        endOnNext();
        std::raise(signal);
    } else if (n == 2 || !secondReports.load()) {
        endOnNext();  // the next one of any kind ends the program
    }
    errno = savedErrno;
}

#endif

TransferResult stoppedTransfer() { return TransferResult{TransferStatus::TimedOut, 0, kStoppedTransferCode}; }

std::atomic<std::int64_t> noticedAtMs{-1};  // when a transfer first saw the request

std::int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// How much of the grace is left, once the request has come: the exchange in
// progress, its request and its reply, has that long to end.
std::optional<std::int64_t> graceLeft() {
    if (!requested.load()) return std::nullopt;
    if (hurry.load()) return 0;
    std::int64_t none = -1;
    noticedAtMs.compare_exchange_strong(none, nowMs());
    return std::max<std::int64_t>(0, kStopGraceMs - (nowMs() - noticedAtMs.load()));
}

TransferResult stoppableRead(const Backend& inner, OsHandle handle, std::uint8_t (&buffer)[kReportSize],
                             std::uint32_t timeoutMs) {
    std::uint32_t left = timeoutMs;
    for (;;) {
        std::uint32_t slice = std::min(left, kSliceMs);
        if (const auto grace = graceLeft()) {
            if (*grace == 0) return stoppedTransfer();
            slice = std::min<std::uint32_t>(slice, static_cast<std::uint32_t>(*grace));
        }
        const TransferResult r = inner.read(handle, buffer, slice);
        // A slice that ran out is no time-out of the reply's, unless it was the last.
        if (r.status != TransferStatus::TimedOut || slice == left) return r;
        left -= slice;
    }
}

// One attempt is never cut (a write cannot be taken back): only those the
// grace leaves no time for are not made.
TransferResult stoppableWrite(const Backend& inner, OsHandle handle, const std::uint8_t (&report)[kReportSize],
                              std::uint32_t timeoutMs) {
    if (const auto grace = graceLeft(); grace && *grace == 0) return stoppedTransfer();
    return inner.write(handle, report, timeoutMs);
}

}  // namespace

void keepStandardDescriptors() {
#if !defined(_WIN32)
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor: this one, since those below are open.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            ::close(opened);
        }
    }
#endif
}

int stopSignal() { return firstSignal.load(); }
const std::atomic<bool>& stopRequested() { return requested; }

std::string stopName(int signal) {
#if defined(_WIN32)
    switch (signal) {
        case SIGINT: return "Ctrl-C";
        case kSigBreak: return "Ctrl-Break";
        case kSigHangup: return "the console closing";
    }
#else
    switch (signal) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
    }
#endif
    return "signal " + std::to_string(signal);
}

TransferResult StoppableBackend::write(OsHandle handle, const std::uint8_t (&report)[kReportSize],
                                       std::uint32_t limitMs) const {
    return stoppableWrite(inner(), handle, report, limitMs);
}

TransferResult StoppableBackend::read(OsHandle handle, std::uint8_t (&report)[kReportSize],
                                      std::uint32_t limitMs) const {
    return stoppableRead(inner(), handle, report, limitMs);
}

StopHandlers::StopHandlers(bool json) {
    firstSignal.store(0);
    requested.store(false);
    requests.store(0);
    hurry.store(false);
    noticedAtMs.store(-1);
    secondReports.store(json);
#if defined(_WIN32)
    SetConsoleCtrlHandler(&onConsoleEvent, TRUE);
#else
    std::size_t i = 0;
    struct sigaction act {};
    sigemptyset(&act.sa_mask);
    act.sa_handler = &onStopSignal;  // no SA_RESTART: a wait in progress sees EINTR
    for (std::size_t s = 0; s < kStops; ++s, ++i) {
        sigaction(kStopSignals[s], nullptr, &saved[i]);
        const bool ignored = saved[i].sa_handler == SIG_IGN && !(saved[i].sa_flags & SA_SIGINFO);
        handled[s].store(!ignored);
        if (!ignored) sigaction(kStopSignals[s], &act, nullptr);
    }
    act.sa_handler = SIG_IGN;
    for (int s : kIgnored) sigaction(s, &act, &saved[i++]);
#endif
}

StopHandlers::~StopHandlers() {
#if defined(_WIN32)
    SetConsoleCtrlHandler(&onConsoleEvent, FALSE);
#else
    std::size_t i = 0;
    for (int s : kStopSignals) sigaction(s, &saved[i++], nullptr);
    for (int s : kIgnored) sigaction(s, &saved[i++], nullptr);
#endif
}

InterruptibleRead::InterruptibleRead() {
#if defined(_WIN32)
    HANDLE self = nullptr;
    if (readingThread.load() == nullptr &&
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                        DUPLICATE_SAME_ACCESS))
        readingThread.store(self);
    reading.store(readingThread.load() != nullptr);
#endif
}

InterruptibleRead::~InterruptibleRead() {
#if defined(_WIN32)
    reading.store(false);
#endif
}

}  // namespace vellix::cli
