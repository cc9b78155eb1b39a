#include "cli/station_log.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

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
namespace {

#if defined(_WIN32)
using Offset = long long;
Offset endOf(int fd) { return _lseeki64(fd, 0, SEEK_END); }
bool readAt(int fd, Offset at, char& c) { return _lseeki64(fd, at, SEEK_SET) == at && _read(fd, &c, 1) == 1; }
bool cutTo(int fd, Offset length) { return _chsize_s(fd, length) == 0; }
void closeFd(int fd) { _close(fd); }
#else
using Offset = off_t;
Offset endOf(int fd) { return ::lseek(fd, 0, SEEK_END); }
bool readAt(int fd, Offset at, char& c) { return ::pread(fd, &c, 1, at) == 1; }
bool cutTo(int fd, Offset length) {
    int r = 0;
    do {
        r = ::ftruncate(fd, length);
    } while (r != 0 && errno == EINTR);
    return r == 0;
}
void closeFd(int fd) { ::close(fd); }
#endif

}  // namespace

StationLog::~StationLog() {
    if (fd_ >= 0) closeFd(fd_);
}

std::string StationLog::open(const std::string& path) {
    path_ = path;
    // Read as well, for the last byte; a log this user may only write is
    // taken as it ends.
#if defined(_WIN32)
    const int flags = _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT;
    fd_ = _wopen(widen(path).c_str(), _O_RDWR | flags, _S_IREAD | _S_IWRITE);
    if (fd_ < 0 && errno == EACCES) fd_ = _wopen(widen(path).c_str(), _O_WRONLY | flags, _S_IREAD | _S_IWRITE);
#else
    // Without O_NONBLOCK a FIFO would hold the open until a reader came.
    const int flags = O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    fd_ = ::open(path.c_str(), O_RDWR | flags, 0666);
    if (fd_ < 0 && errno == EACCES) fd_ = ::open(path.c_str(), O_WRONLY | flags, 0666);
#endif
    if (fd_ < 0) return fmt::format("cannot open {} for appending: {}", path, std::strerror(errno));
    // What opened, not what the name was a moment before.
    const flash::DescriptorFacts facts = flash::describeDescriptor(fd_);
    if (!facts.regular) {
        closeFd(fd_);
        fd_ = -1;
        return path + " is not a regular file";
    }
    identity_ = facts.identity;
    const Offset end = endOf(fd_);
    char last = '\n';
    newlineOwed_ = end > 0 && readAt(fd_, end - 1, last) && last != '\n';
    return {};
}

std::string StationLog::append(const std::string& line) {
    if (fd_ < 0) return path_ + " is not open";
    const std::string text = newlineOwed_ ? "\n" + line : line;
    // Where a failed line is cut back to. Another writer appending at the
    // same moment is not provided for: a log is one station's.
    const Offset before = endOf(fd_);
    // One write, unless the disk takes only part of it: then the rest goes
    // after it, or the system says why it cannot.
    std::size_t done = 0;
    int writeError = 0;
#if defined(_WIN32)
    while (done < text.size()) {
        const int n = _write(fd_, text.data() + done, static_cast<unsigned>(text.size() - done));
        if (n <= 0) {
            writeError = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    const bool whole = done == text.size();
    const bool synced = whole && _commit(fd_) == 0;
#else
    while (done < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            writeError = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    const bool whole = done == text.size();
    bool synced = false;
    if (whole) {
        int r = 0;
        do {
            r = ::fsync(fd_);
        } while (r != 0 && errno == EINTR);
        synced = r == 0;
    }
#endif
    const int syncError = errno;
    if (whole && synced) {
        newlineOwed_ = false;
        return {};
    }
    // No torn line for a reader to meet, nor to glue the next run's to.
    const bool undone = before >= 0 && cutTo(fd_, before);
    const std::string left = undone ? "" : "; its last line may be cut short";
    if (!whole)
        return fmt::format("the line for this board could not be written to {}: {}{}", path_, std::strerror(writeError),
                           left);
    return fmt::format("{} could not be flushed to the disk: {}{}", path_, std::strerror(syncError), left);
}

std::string utcNow() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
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
