#include "cli/progress.h"

#include <cerrno>
#include <cstring>

namespace vellix::cli {
namespace {

constexpr int kBarWidth = 28;
constexpr std::uint64_t kRedrawMs = 50;  // a terminal need not be redrawn for every record

}  // namespace

void formatBytes(char* out, std::size_t n, double bytes) {
    if (bytes < 1024) std::snprintf(out, n, "%.0f B", bytes);
    else if (bytes < 1024 * 1024) std::snprintf(out, n, "%.1f KiB", bytes / 1024);
    else std::snprintf(out, n, "%.2f MiB", bytes / (1024 * 1024));
}

void formatDuration(char* out, std::size_t n, double seconds) {
    if (seconds < 0) seconds = 0;
    const auto s = static_cast<unsigned long>(seconds + 0.5);
    std::snprintf(out, n, "%lu:%02lu", s / 60, s % 60);
}

Progress::Progress(std::FILE* out, ProgressStyle style, std::uint64_t totalBytes, std::uint64_t startMs)
    : out_(out), style_(style), total_(totalBytes), startMs_(startMs) {}

void Progress::update(std::uint64_t done, std::uint64_t nowMs) {
    if (style_ == ProgressStyle::Off) return;
    const double fraction = total_ == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total_);
    const int percent = static_cast<int>(fraction * 100.0);
    const double seconds = static_cast<double>(nowMs - startMs_) / 1000.0;
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
    char doneText[24], totalText[24], rateText[24], leftText[32];
    formatBytes(doneText, sizeof doneText, static_cast<double>(done));
    formatBytes(totalText, sizeof totalText, static_cast<double>(total_));
    formatBytes(rateText, sizeof rateText, rate);
    if (rate > 0 || done >= total_)
        formatDuration(leftText, sizeof leftText, rate > 0 ? static_cast<double>(total_ - done) / rate : 0.0);
    else
        std::snprintf(leftText, sizeof leftText, "-:--");  // no rate to go by yet

    if (style_ == ProgressStyle::Lines) {
        const int tenth = percent / 10;
        if (tenth == lastTenth_) return;
        lastTenth_ = tenth;
        check(std::fprintf(out_, "flash: %3d%%  %s of %s  %s/s  %s left\n", percent, doneText, totalText, rateText,
                           leftText) >= 0 &&
              std::fflush(out_) == 0);
        return;
    }
    if (drawn_ && done < total_ && nowMs - lastDrawMs_ < kRedrawMs && percent == lastPercent_) return;
    lastDrawMs_ = nowMs;
    lastPercent_ = percent;
    char bar[kBarWidth + 1];
    const int filled = static_cast<int>(fraction * kBarWidth);
    for (int i = 0; i < kBarWidth; ++i) bar[i] = i < filled ? '#' : '-';
    bar[kBarWidth] = 0;
    check(std::fprintf(out_, "\r%3d%% [%s] %s / %s  %s/s  %s left    ", percent, bar, doneText, totalText, rateText,
                       leftText) >= 0 &&
          std::fflush(out_) == 0);
    drawn_ = true;
}

void Progress::finish() {
    if (style_ == ProgressStyle::Bar && drawn_) check(std::fputc('\n', out_) != EOF && std::fflush(out_) == 0);
    drawn_ = false;
}

void Progress::check(bool written) {
    if (written) return;
    error_ = errno != 0 ? errno : EIO;
    style_ = ProgressStyle::Off;
}

}  // namespace vellix::cli
