// A station's --log: JSON Lines, one per board, each appended with a single
// write and flushed to the disk before the next board is taken, so that a
// crash or a power cut loses at most the line being written and never
// leaves an earlier one half there.
#pragma once

#include <string>

#include "host/input_file.h"

namespace vellix::cli {

class StationLog {
public:
    StationLog() = default;
    ~StationLog();
    StationLog(const StationLog&) = delete;
    StationLog& operator=(const StationLog&) = delete;

    // Opens (creating it) for appending; the reason when it cannot, or when
    // what opened is something other than a regular file.
    std::string open(const std::string& path);
    // One whole line, on the disk when this returns; the reason otherwise,
    // and then the log is as it was before. A log whose last line was cut
    // short (a crash, an earlier full disk) gets the newline it lacks first,
    // so that the new line stands on its own.
    std::string append(const std::string& line);
    const std::string& path() const { return path_; }
    // The file that opened.
    const flash::FileIdentity& identity() const { return identity_; }

private:
    std::string path_;
    int fd_ = -1;
    bool newlineOwed_ = false;
    flash::FileIdentity identity_;
};

// Now as an ISO 8601 UTC time with milliseconds: 2026-12-30T14:05:09.123Z.
std::string utcNow();

}  // namespace vellix::cli
