// Progress of several boards flashed at once: on a terminal one line per
// board (where it is, percent, state), redrawn in place and cut to the
// terminal's width; otherwise plain lines tagged with the board's place, one
// every tenth and one per change of state; nothing when quiet or with --json
// on a standard output that is no terminal. Lines that stay (a station's
// PASS and FAIL) go above the boards' lines. Every call may come from any
// board's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "cli/output.h"
#include "host/link_driver.h"

namespace vellix::cli {

class BatchProgress {
public:
    explicit BatchProgress(Console& console);
    ~BatchProgress();
    BatchProgress(const BatchProgress&) = delete;
    BatchProgress& operator=(const BatchProgress&) = delete;

    // A board's line, from now on; its number for the calls below.
    std::size_t add(const std::string& label, std::uint64_t totalBytes);
    void update(std::size_t row, std::uint64_t doneBytes);
    void state(std::size_t row, const std::string& state);
    // The board is done: its line leaves the screen (a station), or stays
    // with its last state (keep, as `flash --all` leaves them).
    void remove(std::size_t row, bool keep);
    // A line that stays, on standard output (standard error once that has
    // gone away), above the boards' lines.
    void line(const std::string& text);
    // -v: a frame, tagged with the board's label, on standard error.
    void frame(std::size_t row, flash::Direction direction, const std::uint8_t* bytes, std::size_t n);
    // Leaves the terminal's cursor below every line drawn.
    void finish();

private:
    struct Row {
        std::string label;
        std::uint64_t total = 0;
        std::uint64_t done = 0;
        std::string state;
        int lastTenth = -1;
        bool shown = true;  // on screen (a terminal) or still reported
    };
    std::string text(const Row& r) const;
    void redraw(bool now);  // lock held
    void erase();           // lock held: the drawn lines off the screen
    void tagged(const Row& r, const std::string& what);

    Console& console_;
    ProgressStyle style_;
    std::mutex mutex_;
    std::vector<Row> rows_;
    std::size_t drawn_ = 0;  // lines of rows on screen now
    std::chrono::steady_clock::time_point lastDraw_{};
    std::size_t columns_ = 80;
};

// `text` cut to at most `columns` characters (UTF-8 sequences kept whole).
std::string fitColumns(const std::string& text, std::size_t columns);

}  // namespace vellix::cli
