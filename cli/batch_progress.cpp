#include "cli/batch_progress.h"

#include <fmt/format.h>

#include <algorithm>

#include "cli/progress.h"
#include "cli/terminal.h"
#include "cli/text.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace vellix::cli {
namespace {

constexpr int kBarWidth = 16;
constexpr std::size_t kLabelWidth = 20;  // longer labels are cut in the boards' lines only
constexpr auto kRedraw = std::chrono::milliseconds(100);

#if defined(_WIN32)
// Windows 10 and later draw in place with the same escape sequences once
// asked; a console that will not is given plain lines instead.
bool escapesWork(std::FILE* out) {
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(out)));
    DWORD mode = 0;
    if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}
#else
bool escapesWork(std::FILE*) { return true; }
#endif

}  // namespace

std::string fitColumns(const std::string& text, std::size_t columns) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
        if (seen++ == columns) return text.substr(0, i);
    }
    return text;
}

BatchProgress::BatchProgress(Console& console) : console_(console), style_(console.progressStyle()) {
    if (console.verbose()) style_ = ProgressStyle::Off;  // frames instead
    if (style_ == ProgressStyle::Bar) {
        if (!escapesWork(console_.err())) style_ = ProgressStyle::Lines;
        const std::size_t columns = terminalColumns(console_.err());
        if (columns > 0) columns_ = columns;
    }
}

BatchProgress::~BatchProgress() { finish(); }

std::string BatchProgress::text(const Row& r) const {
    std::size_t width = 0;
    for (const Row& other : rows_)
        if (other.shown) width = std::max(width, std::min(other.label.size(), kLabelWidth));
    const double fraction = r.total == 0 ? 0.0 : static_cast<double>(r.done) / static_cast<double>(r.total);
    char bar[kBarWidth + 1];
    const int filled = static_cast<int>(fraction * kBarWidth);
    for (int i = 0; i < kBarWidth; ++i) bar[i] = i < filled ? '#' : '-';
    bar[kBarWidth] = 0;
    std::string label = fitColumns(r.label, kLabelWidth);
    label.resize(std::max(label.size(), width), ' ');
    return fmt::format("{}  {:3}% [{}] {}", label, static_cast<int>(fraction * 100.0), bar, r.state);
}

void BatchProgress::erase() {
    if (style_ != ProgressStyle::Bar || drawn_ == 0) return;
    writeText(console_.err(), fmt::format("\x1b[{}A\r\x1b[J", drawn_));
    drawn_ = 0;
}

void BatchProgress::redraw(bool now) {
    if (style_ != ProgressStyle::Bar) return;
    const auto t = std::chrono::steady_clock::now();
    if (!now && t - lastDraw_ < kRedraw) return;
    lastDraw_ = t;
    std::string out = drawn_ > 0 ? fmt::format("\x1b[{}A\r", drawn_) : std::string("\r");
    std::size_t lines = 0;
    // One column spare: a line as wide as the terminal would wrap on some.
    for (const Row& r : rows_)
        if (r.shown) {
            out += fitColumns(text(r), columns_ > 1 ? columns_ - 1 : columns_) + "\x1b[K\n";
            ++lines;
        }
    out += "\x1b[J";
    if (!writeText(console_.err(), out)) {
        style_ = ProgressStyle::Off;  // a terminal that takes nothing more is left alone
        return;
    }
    drawn_ = lines;
}

void BatchProgress::tagged(const Row& r, const std::string& what) {
    if (style_ != ProgressStyle::Lines) return;
    if (!console_.output(fmt::format("[{}] {}\n", r.label, what))) style_ = ProgressStyle::Off;
}

std::size_t BatchProgress::add(const std::string& label, std::uint64_t totalBytes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    rows_.push_back(Row{label, totalBytes, 0, "waiting", -1, true});
    redraw(true);
    return rows_.size() - 1;
}

void BatchProgress::update(std::size_t row, std::uint64_t doneBytes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    Row& r = rows_.at(row);
    r.done = doneBytes;
    if (style_ == ProgressStyle::Lines) {
        const int tenth = r.total == 0 ? 10 : static_cast<int>(10 * r.done / r.total);
        if (tenth == r.lastTenth) return;
        r.lastTenth = tenth;
        char done[24], total[24];
        formatBytes(done, sizeof done, static_cast<double>(r.done));
        formatBytes(total, sizeof total, static_cast<double>(r.total));
        tagged(r, fmt::format("{:3}%  {} of {}", tenth * 10, done, total));
        return;
    }
    redraw(false);
}

void BatchProgress::state(std::size_t row, const std::string& state) {
    const std::lock_guard<std::mutex> lock(mutex_);
    Row& r = rows_.at(row);
    if (r.state == state) return;
    r.state = state;
    tagged(r, state);
    redraw(true);
}

void BatchProgress::remove(std::size_t row, bool keep) {
    const std::lock_guard<std::mutex> lock(mutex_);
    Row& r = rows_.at(row);
    if (keep) {
        redraw(true);
        return;
    }
    r.shown = false;
    redraw(true);
}

void BatchProgress::line(const std::string& text) {
    const std::lock_guard<std::mutex> lock(mutex_);
    erase();
    console_.result(text);
    redraw(true);
}

void BatchProgress::frame(std::size_t row, flash::Direction direction, const std::uint8_t* bytes, std::size_t n) {
    if (!console_.verbose()) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    writeText(console_.err(), fmt::format("[{}] {} {}\n", rows_.at(row).label,
                                          direction == flash::Direction::Sent ? ">" : "<", hexBytes(bytes, n)));
}

void BatchProgress::finish() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (style_ == ProgressStyle::Bar) redraw(true);
    drawn_ = 0;  // what is on screen stays there
    // Drawn once: a later call (the destructor's) would draw it again below.
    style_ = ProgressStyle::Off;
}

}  // namespace vellix::cli
