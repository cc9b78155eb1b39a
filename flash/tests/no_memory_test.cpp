// Memory running out at each allocation in turn, inside the engine's
// whole-file work and a whole flash through the session: each says that
// memory ran out (or, once no allocation fails, does its work), and no
// exception ever leaves it. A program of its own: it replaces operator new.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "sim/simulated_system.h"
#include "flash/hex_file.h"
#include "flash/image.h"
#include "flash/send_plan.h"
#include "host/session.h"
#include "tests/failing_allocator.h"

namespace vellix::flash {
namespace {

std::string sampleText() {
    std::ifstream in(VELLIX_SAMPLE_HEX, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs `work` with allocation k failing, for k = 0, 1, ... until a run
// needs no more than k allocations; `check` judges each run, told whether
// an allocation failed in it. Returns the number of runs.
long everyAllocation(const std::function<void()>& work, const std::function<void(bool failed)>& check) {
    for (long k = 0;; ++k) {
        const bool failed = test::runsOutAt(k, work);
        check(failed);
        if (!failed || ::testing::Test::HasFailure()) return k + 1;
    }
}

bool sameImage(const std::vector<ImageRun>& a, const std::vector<ImageRun>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].address != b[i].address || a[i].bytes != b[i].bytes) return false;
    return true;
}

// Either memory ran out, and the file is not called fit, or the check is
// the whole one (a failed allocation the standard library can do without,
// such as shrinking a vector, changes nothing).
TEST(NoMemory, TheFileCheckSaysSo) {
    const std::string text = sampleText();
    const ParseResult whole = parseHexFile(text, nullptr);
    ASSERT_TRUE(whole.ok());
    ParseResult r;
    long ranOut = 0;
    everyAllocation([&] { r = parseHexFile(text, nullptr); },
                    [&](bool failed) {
                        if (r.outOfMemory) {
                            ++ranOut;
                            EXPECT_TRUE(failed);
                            EXPECT_FALSE(r.ok());
                        } else {
                            EXPECT_TRUE(r.ok());
                            EXPECT_TRUE(sameImage(r.file.image, whole.file.image));
                            EXPECT_EQ(r.file.records.size(), whole.file.records.size());
                        }
                    });
    EXPECT_GT(ranOut, 3);
}

TEST(NoMemory, ThePlansSaySo) {
    const ParseResult parsed = parseHexFile(sampleText(), nullptr);
    ASSERT_TRUE(parsed.ok());
    for (const bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "packed" : "as in the file");
        const std::size_t whole = (packed ? planPackedRecords(parsed.file) : planFileRecords(parsed.file)).records.size();
        SendPlan plan;
        everyAllocation([&] { plan = packed ? planPackedRecords(parsed.file) : planFileRecords(parsed.file); },
                        [&](bool failed) {
                            EXPECT_TRUE(!plan.outOfMemory || failed);
                            EXPECT_EQ(plan.records.size(), plan.outOfMemory ? 0u : whole);
                        });
    }
}

TEST(NoMemory, TheImageWritersSaySo) {
    const ParseResult parsed = parseHexFile(sampleText(), nullptr);
    ASSERT_TRUE(parsed.ok());
    const std::string hex = toIntelHex(parsed.file.image);
    const std::optional<std::string> binary = toBinary(parsed.file.image);
    ASSERT_TRUE(binary.has_value());
    std::string text;
    everyAllocation([&] { text = toIntelHex(parsed.file.image); },
                    [&](bool failed) { EXPECT_EQ(text, failed ? std::string() : hex); });
    std::optional<std::string> bytes;
    everyAllocation([&] { bytes = toBinary(parsed.file.image); },
                    [&](bool failed) { EXPECT_EQ(bytes, failed ? std::nullopt : binary); });
}

// The session's plan, and the simulated system under it: a flash that meets
// a failed allocation never ends good, and nothing escapes.
TEST(NoMemory, AFlashNeverEndsGoodAfterOne) {
    const ParseResult parsed = parseHexFile(sampleText(), nullptr);
    ASSERT_TRUE(parsed.ok());
    const SendPlan plan = planFileRecords(parsed.file);
    const std::vector<HexRecord> records(plan.records.begin(), plan.records.begin() + 8);
    FlashReport report;
    const long runs = everyAllocation(
        [&] {
            const long k = test::failingAllocation();
            test::stopFailing();  // the system and the open as usual
            sim::SimulatedSystem system(sim::Scenario{});
            Session session(system.ops(), SessionLimits{}, system.clock(), nullptr, nullptr);
            if (session.open(0, false).status != OpenStatus::Opened) return;
            test::failAllocation(k);  // from here on, the flash's own
            report = session.flash(records, FlashOptions{true, true});
            test::stopFailing();
        },
        [&](bool failed) {
            if (failed) {
                EXPECT_FALSE(report.ok());
            } else {
                EXPECT_TRUE(report.ok());
            }
        });
    EXPECT_GT(runs, 3);
}

}  // namespace
}  // namespace vellix::flash
