// A transfer the system never ended, even cancelled, against an ordinary
// time-out: what the flasher tells the user of each, for a request and for a
// reply.
#include <gtest/gtest.h>

#include <string>

#include "cli/verdict.h"

namespace vellix::cli {
namespace {

using flash::TransferEventKind;

struct Case {
    const char* name;
    TransferEventKind kind;
    std::uint32_t code;
    bool advised;  // told to unplug the device
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class StillPendingTest : public ::testing::TestWithParam<Case> {};

TEST_P(StillPendingTest, TellsToUnplugOnlyForATransferLeftRunning) {
    const Case& c = GetParam();
    flash::FlashReport r;
    r.reason = flash::StopReason::TransferFailed;
    r.last.kind = flash::StepKind::Erase;
    const bool write = c.kind == TransferEventKind::WriteFailed;
    r.last.request = write ? flash::Transfer::TimedOut : flash::Transfer::Done;
    r.last.reply = write ? flash::Transfer::None : flash::Transfer::TimedOut;
    r.last.event = flash::TransferEvent{c.kind, true, c.code};

    Report report;
    judge(report, r, Ending::TransferFailed, Wording{}, "the erase");
    EXPECT_EQ(report.exitCode, exitFor(Ending::TransferFailed));
    if (write)  // with the system's code, whatever its words
        EXPECT_EQ(report.error.rfind("the erase failed: writing the request timed out: ", 0), 0u) << report.error;
    else
        EXPECT_EQ(report.error, "the erase failed: no reply within 60 s");
    bool advised = false;
    for (const std::string& hint : report.hints)
        advised = advised || hint == "the system did not end the cancelled transfer within 2 s: unplug the device "
                                     "and plug it in again";
    EXPECT_EQ(advised, c.advised);
}

INSTANTIATE_TEST_SUITE_P(
    Verdict, StillPendingTest,
    ::testing::Values(Case{"WriteLeftRunning", TransferEventKind::WriteFailed, kErrorTransferStillPending, true},
                      Case{"ReadLeftRunning", TransferEventKind::ReadFailed, kErrorTransferStillPending, true},
                      Case{"WriteCancelled", TransferEventKind::WriteFailed, 1460, false},
                      Case{"ReadCancelled", TransferEventKind::ReadFailed, 1460, false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vellix::cli
