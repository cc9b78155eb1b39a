// A flash's verdict as both hosts word it (flash/verdict.h): how far it
// got, what is in doubt, and the names and problems the messages carry.
#include "flash/verdict.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flash/text.h"

namespace vellix::flash {
namespace {

// Eight data records of lines 1 to 8, at 0x1D000000 + 16 * i.
std::vector<HexRecord> records() {
    std::vector<HexRecord> out = {linearAddressRecord(1, 0x1D000000)};
    for (std::uint16_t i = 1; i < 8; ++i) {
        HexRecord r;
        r.line = i + 1u;
        r.offset = static_cast<std::uint16_t>(16 * (i - 1));
        out.push_back(r);
    }
    return out;
}

FlashReport refusedAt(std::size_t failed, std::size_t uncertainFirst, std::size_t uncertainEnd) {
    FlashReport f;
    f.reason = StopReason::Refused;
    f.erased = true;
    f.last.kind = StepKind::Record;
    f.acknowledged = uncertainFirst;  // acknowledged up to the last drain
    f.failedRecord = failed;
    f.uncertainRecordsFirst = uncertainFirst;
    f.uncertainRecordsEnd = uncertainEnd;
    return f;
}

struct Case {
    const char* name;
    FlashReport report;
    bool raw;
    std::string what, howFar, inFlight, holds;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FlashVerdictTest : public ::testing::TestWithParam<Case> {};

TEST_P(FlashVerdictTest, SaysWhatFailedHowFarItGotAndWhatIsInDoubt) {
    const Case& c = GetParam();
    const FlashVerdict v = judgeFlash(c.report, records(), "f.hex", c.raw, 4, std::nullopt);
    EXPECT_EQ(v.what, c.what);
    EXPECT_EQ(v.howFar, c.howFar);
    EXPECT_EQ(v.inFlight, c.inFlight);
    EXPECT_EQ(v.holds, c.holds);
}

FlashReport nothingSent() {
    FlashReport f;
    f.reason = StopReason::TransferFailed;
    f.last.kind = StepKind::Erase;
    f.last.request = Transfer::Done;
    f.last.reply = Transfer::TimedOut;
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Verdict, FlashVerdictTest,
    ::testing::Values(
        // Refused with requests in flight: the refused record is known, only
        // those sent after it are in doubt.
        Case{"RefusedInFlight", refusedAt(3, 3, 7), false, "record 4 (f.hex:4)", "last acknowledged: record 3 (f.hex:3)",
             "with 4 requests in flight, records 5 to 7 are uncertain", "the device is now erased and partly written"},
        // Refused past the last drain: the records since it stay in doubt,
        // the refused one among them (a lost request shifts the replies).
        Case{"RefusedPastTheDrain", refusedAt(3, 1, 6), false, "record 4 (f.hex:4)",
             "last acknowledged: record 1 (f.hex:1)", "with 4 requests in flight, records 2 to 6 are uncertain",
             "the device is now erased and partly written"},
        // One record in doubt is named by the failure itself.
        Case{"RefusedOneInDoubt", refusedAt(3, 3, 5), false, "record 4 (f.hex:4)",
             "last acknowledged: record 3 (f.hex:3)", "", "the device is now erased and partly written"},
        // A raw image has no lines: its records are named by their address.
        Case{"RawImage", refusedAt(3, 3, 4), true, "record 4 (f.hex at 0x1d000020)",
             "last acknowledged: record 3 (f.hex at 0x1d000010)", "", "the device is now erased and partly written"},
        Case{"TheEraseUnanswered", nothingSent(), false, "the erase", "nothing was acknowledged", "", ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(FlashVerdict, RecordNamesAsMessagesGiveThem) {
    EXPECT_EQ(recordName(7, 7, std::nullopt, "a.hex"), "record 7 (a.hex:7)");
    EXPECT_EQ(recordName(2, 0, std::nullopt, "a.bin"), "record 2 (of a.bin)");
    // An address of 0 keeps its 0x, as every other does.
    EXPECT_EQ(recordName(1, 0, 0u, "a.bin"), "record 1 (a.bin at 0x00000000)");
    EXPECT_EQ(recordName(1, 0, 0x1D000000u, "a.bin"), "record 1 (a.bin at 0x1d000000)");
}

TEST(FlashVerdict, TransferProblemsInTheirHostsWords) {
    StepExchange e;
    e.kind = StepKind::Record;
    struct Row {
        Transfer request, reply;
        std::string want;
    };
    for (const Row& r : {Row{Transfer::None, Transfer::None, "the device is not open"},
                         Row{Transfer::TimedOut, Transfer::None, "writing the request timed out: gone"},
                         Row{Transfer::Failed, Transfer::None, "writing the request failed: gone"},
                         Row{Transfer::Done, Transfer::TimedOut, "no reply within 0.25 s"},
                         Row{Transfer::Done, Transfer::Failed, "reading the reply failed: gone"}}) {
        e.request = r.request;
        e.reply = r.reply;
        EXPECT_EQ(transferProblem(e, 250, 60000, ": gone"), r.want);
    }
    e.kind = StepKind::Erase;
    e.request = Transfer::Done;
    e.reply = Transfer::TimedOut;
    EXPECT_EQ(transferProblem(e, 250, 1500, ""), "no reply within 1.5 s") << "the erase has its own limit";
    EXPECT_TRUE(timedOut(e));
    e.request = Transfer::TimedOut;
    e.reply = Transfer::Done;
    EXPECT_TRUE(timedOut(e)) << "a write that timed out stays the failure, whatever was read after it";
    e.request = Transfer::Failed;
    e.reply = Transfer::TimedOut;
    EXPECT_FALSE(timedOut(e));
}

TEST(FlashVerdict, AStopCodeMakesACutShortTransferAnInterruption) {
    FlashReport f = nothingSent();
    f.last.event = TransferEvent{TransferEventKind::ReadFailed, false, 0x2000'0082};
    EXPECT_EQ(endingOf(f, std::nullopt), Ending::TransferFailed);
    EXPECT_EQ(endingOf(f, 0x2000'0082u), Ending::Interrupted);
    EXPECT_EQ(endingOf(f, 5u), Ending::TransferFailed);
}

}  // namespace
}  // namespace vellix::flash
