#include "cli/process.h"

#include <cerrno>
#include <csignal>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace vellix::cli {
namespace {

std::atomic<int> firstSignal{0};
std::atomic<bool> requested{false};

// Only the first request counts; later ones are the caller's to end the program.
bool request(int signal) {
    int none = 0;
    const bool first = firstSignal.compare_exchange_strong(none, signal);
    requested.store(true);
    return first;
}

#if defined(_WIN32)

constexpr int kSigBreak = 21;  // the C runtime's SIGBREAK
constexpr int kSigHangup = 1;

BOOL WINAPI onConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT: return request(SIGINT) ? TRUE : FALSE;
        case CTRL_BREAK_EVENT: return request(kSigBreak) ? TRUE : FALSE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            request(kSigHangup);
            // The process ends as soon as this returns: hold it here so that
            // the run can close the link and report. Windows ends it after a
            // few seconds anyway, and the run's exit ends it sooner.
            for (;;) Sleep(1000);
        default: return FALSE;
    }
}

#else

const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
const int kIgnored[] = {SIGPIPE, SIGXFSZ};
struct sigaction saved[sizeof kStopSignals / sizeof kStopSignals[0] + sizeof kIgnored / sizeof kIgnored[0]];

extern "C" void onStopSignal(int signal) {
    if (!request(signal)) return;
    // A second request of any kind ends the program at once.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int s : kStopSignals) sigaction(s, &dfl, nullptr);
}

#endif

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

StopHandlers::StopHandlers() {
    firstSignal.store(0);
    requested.store(false);
#if defined(_WIN32)
    SetConsoleCtrlHandler(&onConsoleEvent, TRUE);
#else
    std::size_t i = 0;
    struct sigaction act {};
    sigemptyset(&act.sa_mask);
    act.sa_handler = &onStopSignal;  // no SA_RESTART: a wait in progress sees EINTR
    for (int s : kStopSignals) sigaction(s, &act, &saved[i++]);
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

}  // namespace vellix::cli
