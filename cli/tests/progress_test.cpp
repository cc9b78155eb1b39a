// The progress bar's line against the terminal's width: never longer than
// the width less one, the least useful fields given up first.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/progress.h"

namespace vellix::cli {
namespace {

// The percentage and the fraction are separate inputs: the first is printed, the second fills the
// bar. Tests that change one have to change the other to match.
const BarFields kFields{42, 0.42, "8.4 KiB", "20.0 KiB", "1.2 KiB", "0:07"};

struct Shown {
    bool bar, sizes, rate, left;
};

// Each field is known by a mark the others lack. The byte counts have blanks around their slash,
// so "/s" finds the rate alone.
Shown shown(const std::string& line) {
    return {line.find('[') != std::string::npos, line.find(" / ") != std::string::npos,
            line.find("/s") != std::string::npos, line.find(" left") != std::string::npos};
}

TEST(BarLine, FitsEveryWidthAndGivesUpFieldsInOrder) {
    // Nothing shown to begin with, so the first width has nothing to fall short of; after that
    // each width is held against the one a column narrower.
    Shown before{false, false, false, false};
    for (int columns = 1; columns <= 200; ++columns) {
        const std::string line = barLine(kFields, columns);
        ASSERT_LE(static_cast<int>(line.size()), columns - 1) << columns;
        // " 42%" takes four characters, and with the last column left free it needs a terminal of
        // five.
        if (columns >= 5) {
            EXPECT_EQ(line.substr(0, 4), " 42%") << columns;
        }
        const Shown now = shown(line);
        // A wider terminal never shows less; the rate is the first to go,
        // then the byte counts, the time left, the bar.
        EXPECT_TRUE((!before.bar || now.bar) && (!before.sizes || now.sizes) && (!before.rate || now.rate) &&
                    (!before.left || now.left))
            << columns << ": " << line;
        // These three checks form a chain: the rate implies the byte counts, those imply the time
        // left, and that implies the bar. A line that dropped fields in another order would break
        // a link.
        if (now.rate) {
            EXPECT_TRUE(now.sizes && now.left && now.bar) << line;
        }
        if (now.sizes) {
            EXPECT_TRUE(now.left && now.bar) << line;
        }
        if (now.left) {
            EXPECT_TRUE(now.bar) << line;
        }
        before = now;
    }
}

TEST(BarLine, StandardWidths) {
    // The bar has 26 cells, and 0.42 of 26 is 10.92, drawn as 10 filled ones. The line is 74
    // characters of the 79 allowed, which leaves room for longer numbers without moving the bar.
    EXPECT_EQ(barLine(kFields, 80), " 42% [##########----------------] 8.4 KiB / 20.0 KiB  1.2 KiB/s  0:07 left");
    EXPECT_EQ(barLine(kFields, 0), barLine(kFields, 80)) << "a width not known is taken as 80";
    struct Case {
        int columns;
        Shown fields;
        std::size_t barWidth;
    };
    // The bar does not simply grow with the terminal. From 40 to 50 columns it shrinks from 20
    // cells to 10, because the byte counts come in beside it. At 132 it is 40 cells wide although
    // the line could hold more.
    const std::vector<Case> cases = {
        {132, {true, true, true, true}, 40},
        {80, {true, true, true, true}, 26},
        {50, {true, true, false, true}, 10},
        {40, {true, false, false, true}, 20},
        {20, {true, false, false, false}, 12},
        {10, {false, false, false, false}, 0},
    };
    for (const Case& c : cases) {
        const std::string line = barLine(kFields, c.columns);
        const Shown s = shown(line);
        EXPECT_TRUE(s.bar == c.fields.bar && s.sizes == c.fields.sizes && s.rate == c.fields.rate &&
                    s.left == c.fields.left)
            << c.columns << ": " << line;
        const std::size_t open = line.find('['), close = line.find(']');
        // Counts the cells between the brackets: at 80 columns they stand at 5 and 32, and 32 - 5
        // - 1 is 26. Without a bar the width is 0.
        EXPECT_EQ(open == std::string::npos ? 0 : close - open - 1, c.barWidth) << line;
    }
    EXPECT_EQ(barLine(kFields, 5), " 42%");
    EXPECT_EQ(barLine(kFields, 4), "") << "not even the percentage fits";
}

// The searches cover the whole line, not just the bar, so the time left must hold no dash: kFields
// has 0:07, where a time not known would read "-:--". "100%" fills the same four places as " 42%".
TEST(BarLine, EmptyAndFull) {
    BarFields f = kFields;
    f.fraction = 0;
    f.percent = 0;
    EXPECT_EQ(barLine(f, 30).find('#'), std::string::npos);
    f.fraction = 1;
    f.percent = 100;
    const std::string full = barLine(f, 30);
    EXPECT_EQ(full.substr(0, 4), "100%");
    EXPECT_EQ(full.find('-'), std::string::npos) << full;
}

// The width function is a plain function pointer that takes only the stream, so a test changes the
// width through this global, even while a Progress is in use.
int gColumns = 80;
int fakeColumns(std::FILE*) { return gColumns; }

// What the bar wrote, cut at each carriage return.
std::vector<std::string> drawings(std::FILE* f) {
    // The stream was last written to, and C requires a repositioning call such as this before it
    // is read.
    std::rewind(f);
    std::string text;
    for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
    std::vector<std::string> parts;
    std::string part;
    for (char c : text) {
        if (c == '\r' || c == '\n') {
            // Empty pieces are dropped, so returns or newlines that follow one another add nothing
            // to the count the tests check.
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) parts.push_back(part);
    return parts;
}

TEST(ProgressBar, ANarrowerTerminalGetsAShorterLineThatStillCoversTheOldOne) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    gColumns = 80;
    Progress p(f, ProgressStyle::Bar, 20480, &fakeColumns);
    p.update(0, 0);
    p.update(10240, 1000);
    gColumns = 40;  // the window was made narrower
    p.update(20480, 2000);
    p.finish();
    const auto parts = drawings(f);
    // One piece for each update; finish() must not add a drawing of its own.
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_LE(parts[0].size(), 79u);
    EXPECT_LE(parts[1].size(), 79u);
    // The drawing at 80 columns was longer than the new terminal is wide, so the padding stops at
    // 40 - 1 and not at the old length.
    EXPECT_EQ(parts[2].size(), 39u) << "spaces up to the width over the longer line";
    EXPECT_EQ(parts[2].substr(0, 4), "100%");
    std::fclose(f);
}

TEST(ProgressBar, ClearWipesTheLineAndTheNextUpdateDrawsAgain) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    gColumns = 60;
    Progress p(f, ProgressStyle::Bar, 1000, &fakeColumns);
    p.update(100, 10);
    p.clear();
    std::fputs("vellix: a message\n", f);
    p.update(101, 11);  // within the redraw interval, but the line was wiped
    p.finish();
    const auto parts = drawings(f);
    // The pieces in order: the bar, the blanks that wiped it, the message, and the bar drawn anew.
    // The blanks must be exactly as many as the characters they cover.
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[1], std::string(parts[0].size(), ' '));
    EXPECT_EQ(parts[2], "vellix: a message");
    EXPECT_EQ(parts[3].substr(0, 4), " 10%");
    std::fclose(f);
}

}  // namespace
}  // namespace vellix::cli

namespace vellix::cli {
namespace {

TEST(BarLine, TheBarKeepsItsWidthAsTheNumbersGrow) {
    struct Run {
        const char* total;
        std::vector<BarFields> fields;
    };
    // Each run keeps its total while the other texts change length, as from "0 B" to "1023.9 KiB",
    // and the time from "-:--" to "12:34".
    const std::vector<Run> runs = {
        {"20.0 KiB",
         {{0, 0.0, "0 B", "20.0 KiB", "0 B", "-:--"},
          {2, 0.02, "512 B", "20.0 KiB", "980 B", "0:21"},
          {4, 0.04, "1000 B", "20.0 KiB", "1.2 KiB", "0:16"},
          {60, 0.6, "12.0 KiB", "20.0 KiB", "10.5 KiB", "0:01"},
          {100, 1.0, "20.0 KiB", "20.0 KiB", "1023.9 KiB", "0:00"}}},
        {"3.20 MiB",
         {{0, 0.0, "0 B", "3.20 MiB", "0 B", "-:--"},
          {1, 0.01, "1023 B", "3.20 MiB", "700 B", "12:34"},
          {30, 0.3, "1023.9 KiB", "3.20 MiB", "20.1 KiB", "1:52"},
          {99, 0.99, "3.19 MiB", "3.20 MiB", "1.05 MiB", "0:00"}}},
    };
    for (const Run& run : runs)
        for (const int columns : {132, 80, 60, 50, 40}) {
            std::size_t open = std::string::npos, close = std::string::npos;
            for (const BarFields& f : run.fields) {
                const std::string line = barLine(f, columns);
                // The first line of a run fixes where the brackets stand, and the later ones must
                // match. The widths listed all show a bar; without one, npos would equal npos and
                // the check would say nothing.
                if (open == std::string::npos) open = line.find('['), close = line.find(']');
                EXPECT_EQ(line.find('['), open) << run.total << " at " << columns << ": " << line;
                EXPECT_EQ(line.find(']'), close) << run.total << " at " << columns << ": " << line;
                EXPECT_LE(static_cast<int>(line.size()), columns - 1) << line;
            }
        }
}

// The plain lines of a progress, one every tenth.
std::vector<std::string> lines(std::FILE* f) {
    std::rewind(f);
    std::vector<std::string> out;
    // A line of more than 255 characters would come back in pieces and upset the count of lines.
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) out.emplace_back(line);
    return out;
}

TEST(ProgressBar, TimeLeftGoesByTheRecordsNotTheErase) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    Progress p(f, ProgressStyle::Lines, 100000, &fakeColumns);
    p.update(0, 0);
    // The erase takes 10 s; then 10 kB of records go in each second.
    p.update(10000, 10000);
    // The rate runs from the update at 10 s: 10000 bytes in 1 s is 9.8 KiB/s, and the 80000 left
    // take 8 s. Counting the erase would give 20000 bytes in 11 s and about 44 s left.
    p.update(20000, 11000);
    // Now 40000 bytes in 4 s, the same rate, with 50000 left: 5 s.
    p.update(50000, 14000);
    const auto shown = lines(f);
    // One line for each update: the jump from 20% to 50% passes three tenths but prints once.
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_NE(shown[1].find("-:-- left"), std::string::npos) << "no rate yet: " << shown[1];
    EXPECT_NE(shown[2].find("9.8 KiB/s  0:08 left"), std::string::npos) << shown[2];
    EXPECT_NE(shown[3].find("9.8 KiB/s  0:05 left"), std::string::npos) << shown[3];
    std::fclose(f);
}

}  // namespace
}  // namespace vellix::cli
