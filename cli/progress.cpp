#include "cli/progress.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cli/terminal.h"

namespace vellix::cli {
namespace {

constexpr int kMinBar = 10;
constexpr int kMaxBar = 40;
constexpr int kUnknownColumns = 80;
constexpr std::uint64_t kRedrawMs = 50;  // a terminal need not be redrawn for every record
// The widest a rate ("1023.9 KiB") and a time left ("59:59") are drawn: the
// line is laid out for these, so that the bar keeps its width as they grow.
constexpr int kWidestBytes = 10;
constexpr int kWidestLeft = 5;

// The widest the count done is drawn on its way to `total`: below it in
// its unit, or as wide as any count of a smaller unit ("1023 B").
int widestDone(const std::string& total) {
    const auto endsWith = [&](const char* unit) {
        const std::size_t n = std::strlen(unit);
        return total.size() >= n && total.compare(total.size() - n, n, unit) == 0;
    };
    const int own = static_cast<int>(total.size());
    if (endsWith(" MiB")) return std::max(own, kWidestBytes);
    if (endsWith(" KiB")) return std::max(own, 6);
    return own;
}

}  // namespace

std::string barLine(const BarFields& f, int columns) {
    const int room = (columns > 0 ? columns : kUnknownColumns) - 1;
    char percent[16];
    std::snprintf(percent, sizeof percent, "%3d%%", std::clamp(f.percent, 0, 100));
    const std::string sizes = " " + f.done + " / " + f.total;
    const std::string rate = "  " + f.rate + "/s";
    const std::string left = "  " + f.left + " left";
    const int brackets = 3;  // " [" and "]"

    const auto widest = [](const std::string& field, const std::string& value, int widestValue) {
        return static_cast<int>(field.size()) + std::max(0, widestValue - static_cast<int>(value.size()));
    };
    const int sizesWidth = widest(sizes, f.done, widestDone(f.total));
    const int rateWidth = widest(rate, f.rate, kWidestBytes);
    const int leftWidth = widest(left, f.left, kWidestLeft);

    // Each field in the order it goes; `keep` in the order it is given up.
    bool showBar = true, showSizes = true, showRate = true, showLeft = true;
    const auto length = [&] {
        return static_cast<int>(std::strlen(percent)) + (showBar ? brackets + kMinBar : 0) + (showSizes ? sizesWidth : 0) +
               (showRate ? rateWidth : 0) + (showLeft ? leftWidth : 0);
    };
    for (bool* field : {&showRate, &showSizes, &showLeft, &showBar})
        if (length() > room) *field = false;
    if (length() > room) return {};  // not even the percentage fits

    std::string line = percent;
    if (showBar) {
        const int width = std::min(kMaxBar, kMinBar + room - length());
        const int filled = static_cast<int>(std::clamp(f.fraction, 0.0, 1.0) * width);
        line += " [";
        line.append(static_cast<std::size_t>(filled), '#');
        line.append(static_cast<std::size_t>(width - filled), '-');
        line += "]";
    }
    if (showSizes) line += sizes;
    if (showRate) line += rate;
    if (showLeft) line += left;
    return line;
}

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

Progress::Progress(std::FILE* out, ProgressStyle style, std::uint64_t totalBytes, int (*columns)(std::FILE*))
    : out_(out), style_(style), total_(totalBytes), columns_(columns ? columns : &terminalColumns) {}

void Progress::update(std::uint64_t done, std::uint64_t nowMs) {
    if (style_ == ProgressStyle::Off) return;
    const double fraction = total_ == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total_);
    const int percent = static_cast<int>(fraction * 100.0);
    if (style_ == ProgressStyle::Lines && percent / 10 == lastTenth_) return;
    if (style_ == ProgressStyle::Bar && drawn_ && done < total_ && nowMs - lastDrawMs_ < kRedrawMs &&
        percent == lastPercent_)
        return;
    // The rate of the records alone: the erase before the first one would
    // make the time left seem several times longer than it is.
    if (!firstAt_ && done > 0) firstAt_ = std::make_pair(nowMs, done);
    const double seconds = firstAt_ ? static_cast<double>(nowMs - firstAt_->first) / 1000.0 : 0.0;
    const double rate = seconds > 0 ? static_cast<double>(done - firstAt_->second) / seconds : 0.0;
    char doneText[24], totalText[24], rateText[24], leftText[32];
    formatBytes(doneText, sizeof doneText, static_cast<double>(done));
    formatBytes(totalText, sizeof totalText, static_cast<double>(total_));
    formatBytes(rateText, sizeof rateText, rate);
    if (rate > 0 || done >= total_)
        formatDuration(leftText, sizeof leftText, rate > 0 ? static_cast<double>(total_ - done) / rate : 0.0);
    else
        std::snprintf(leftText, sizeof leftText, "-:--");  // no rate to go by yet

    if (style_ == ProgressStyle::Lines) {
        lastTenth_ = percent / 10;
        check(std::fprintf(out_, "flash: %3d%%  %s of %s  %s/s  %s left\n", percent, doneText, totalText, rateText,
                           leftText) >= 0 &&
              std::fflush(out_) == 0);
        return;
    }
    lastDrawMs_ = nowMs;
    lastPercent_ = percent;
    const int columns = columns_(out_);
    std::string line = barLine(BarFields{percent, fraction, doneText, totalText, rateText, leftText}, columns);
    // Spaces over what is left of a longer line drawn before, within the width.
    const std::size_t room = static_cast<std::size_t>(std::max(1, (columns > 0 ? columns : 80) - 1));
    const std::size_t shown = line.size();
    if (drawn_ && drawnLength_ > line.size()) line.append(std::min(drawnLength_, room) - std::min(line.size(), room), ' ');
    check(std::fprintf(out_, "\r%s", line.c_str()) >= 0 && std::fflush(out_) == 0);
    drawnLength_ = shown;
    drawn_ = true;
}

void Progress::clear() {
    if (style_ != ProgressStyle::Bar || !drawn_) return;
    check(std::fprintf(out_, "\r%s\r", std::string(drawnLength_, ' ').c_str()) >= 0 && std::fflush(out_) == 0);
    drawn_ = false;
    drawnLength_ = 0;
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
