// Progress of a flash: a bar redrawn in place on a terminal (percent, bar,
// bytes, rate, time left, as many as fit its width), a plain line every
// tenth otherwise, nothing when quiet.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

namespace vellix::cli {

enum class ProgressStyle : std::uint8_t { Off, Lines, Bar };

// What one drawing of the bar shows.
struct BarFields {
    int percent = 0;
    double fraction = 0;  // 0 to 1
    std::string done, total, rate, left;  // "8.4 KiB", "20.0 KiB", "1.2 KiB/s", "0:07"
};

// The bar's line for a terminal `columns` wide (0: not known, taken as 80).
// It is never longer than columns - 1, so that no terminal wraps it, even
// one that moves to the next line on writing the last column. What does
// not fit is left out: the rate first, then the byte counts, then the time
// left, then the bar; the percentage stays.
std::string barLine(const BarFields& fields, int columns);

class Progress {
public:
    // `columns` gives the terminal's width at each drawing of the bar (null:
    // the width of `out`'s terminal). The rate and the time left are those
    // of the records since the first acknowledged.
    Progress(std::FILE* out, ProgressStyle style, std::uint64_t totalBytes, int (*columns)(std::FILE*) = nullptr);
    void update(std::uint64_t doneBytes, std::uint64_t nowMs);
    // Ends the bar's line, if one is drawn.
    void finish();
    // Wipes the bar's line, so that a message can take it; the next update
    // draws the bar again below the message.
    void clear();
    // A write failed: nothing more is drawn; error() is its errno.
    bool failed() const { return error_ != 0; }
    int error() const { return error_; }
    std::FILE* out() const { return out_; }
    ProgressStyle style() const { return style_; }

private:
    std::FILE* out_;
    ProgressStyle style_;
    std::uint64_t total_;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> firstAt_;  // time and bytes of the first acknowledgement
    int (*columns_)(std::FILE*);
    int lastTenth_ = -1;
    std::uint64_t lastDrawMs_ = 0;
    int lastPercent_ = -1;
    std::size_t drawnLength_ = 0;  // characters of the bar's line on screen
    bool drawn_ = false;
    int error_ = 0;

    void check(bool written);
};

// "1.5 KiB", "27.0 KiB", "1.20 MiB".
void formatBytes(char* out, std::size_t n, double bytes);
// "0:07", "12:03".
void formatDuration(char* out, std::size_t n, double seconds);

}  // namespace vellix::cli
