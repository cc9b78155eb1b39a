/*
 * Appends lines to a log file through a raw descriptor and hands out UTC time stamps as text. open
 * comes first: it leaves the path and the descriptor that append uses, and the destructor closes
 * that descriptor. open and append report a failure as a sentence and success as an empty string.
 * append reports success only once the whole line is written and flushed.
 */
#include "cli/line_log.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "cli/text.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace vellix::cli {

LineLog::~LineLog() {
#if defined(_WIN32)
    if (fd_ >= 0) _close(fd_);
#else
    if (fd_ >= 0) ::close(fd_);
#endif
}

std::string LineLog::open(const std::string& path) {
    namespace fs = std::filesystem;
    path_ = path;
    std::error_code ec;
    const fs::file_status st = fs::status(fsPath(path), ec);
    // A FIFO would block the station; a device or folder is no log.
    if (!ec && fs::exists(st) && !fs::is_regular_file(st)) return path + " is not a regular file";
#if defined(_WIN32)
    fd_ = _wopen(widen(path).c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
    // O_NONBLOCK makes a FIFO that appears after the check above fail to open when it has no
    // reader, instead of waiting for one. O_APPEND puts each write at the current end of the file.
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
#endif
    if (fd_ < 0) return fmt::format("cannot open {} for appending: {}", path, std::strerror(errno));
    return {};
}

// Adds no newline: the line must carry its own.
std::string LineLog::append(const std::string& line) {
    if (fd_ < 0) return path_ + " is not open";
#if defined(_WIN32)
    const int n = _write(fd_, line.data(), static_cast<unsigned>(line.size()));
    const bool whole = n == static_cast<int>(line.size());
    const bool synced = whole && _commit(fd_) == 0;
#else
    ssize_t n = 0;
    do {
        n = ::write(fd_, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    const bool whole = n == static_cast<ssize_t>(line.size());
    bool synced = false;
    // Flushing is tried only for a complete line; a signal during fsync just repeats it.
    if (whole) {
        int r = 0;
        do {
            r = ::fsync(fd_);
        } while (r != 0 && errno == EINTR);
        synced = r == 0;
    }
#endif
    if (!whole) {
        // A short write sets no errno, so it is reported as a full disk.
        const int e = n < 0 ? errno : ENOSPC;
        return fmt::format("the line for this board could not be written to {}: {}", path_, std::strerror(e));
    }
    if (!synced) return fmt::format("{} could not be flushed to the disk: {}", path_, std::strerror(errno));
    return {};
}

std::string utcNow() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    // Comes from the same clock reading as the seconds: 1700000000123 ms leaves 123.
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
#if defined(_WIN32)
    gmtime_s(&tm, &seconds);
#else
    gmtime_r(&seconds, &tm);
#endif
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
}

}  // namespace vellix::cli
