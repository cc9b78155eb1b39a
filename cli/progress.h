// Progress of a flash: a bar redrawn in place on a terminal (percent, bytes,
// rate, time left), a plain line every tenth otherwise, nothing when quiet.
#pragma once

#include <cstdint>
#include <cstdio>

namespace vellix::cli {

enum class ProgressStyle : std::uint8_t { Off, Lines, Bar };

class Progress {
public:
    Progress(std::FILE* out, ProgressStyle style, std::uint64_t totalBytes, std::uint64_t startMs);
    void update(std::uint64_t doneBytes, std::uint64_t nowMs);
    // Ends the bar's line, if one is drawn.
    void finish();
    // A write failed: nothing more is drawn; error() is its errno.
    bool failed() const { return error_ != 0; }
    int error() const { return error_; }
    std::FILE* out() const { return out_; }

private:
    std::FILE* out_;
    ProgressStyle style_;
    std::uint64_t total_;
    std::uint64_t startMs_;
    int lastTenth_ = -1;
    std::uint64_t lastDrawMs_ = 0;
    int lastPercent_ = -1;
    bool drawn_ = false;
    int error_ = 0;

    void check(bool written);
};

// "1.5 KiB", "27.0 KiB", "1.20 MiB".
void formatBytes(char* out, std::size_t n, double bytes);
// "0:07", "12:03".
void formatDuration(char* out, std::size_t n, double seconds);

}  // namespace vellix::cli
