// The Win32 backend's bounded transfer over a stand-in system, natively: a
// transfer that ends in time, one cancelled, one that completes as it is
// cancelled, and one whose cancel never ends (a driver that holds the
// request), which no real system shows on demand. Time is the stand-in's
// own: each wait that is not signalled advances it by its whole limit.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/device_link.h"
#include "device/win32/backend.h"
#include "device/win32/overlapped_transfer.h"

namespace vellix::testing {
namespace {

// What the stand-in does with a transfer once it is started.
enum class Behaviour {
    EndsAtOnce,          // the start itself completes it
    RefusedAtStart,      // the start fails
    EndsInTime,          // its event is signalled within the limit
    CancelEnds,          // times out; the cancel ends it as aborted
    CompletesOnCancel,   // times out, but had completed by the cancel
    CancelNeverEnds,     // times out; the cancel is never done
    NoEvent,             // no event to be had
};

// Stands for the system's side of one transfer. aborted is only set together with signalled, so a
// cancelled transfer also ends its wait; the result call is what tells the two endings apart.
struct Overlapped {
    bool signalled = false;
    bool aborted = false;
};

// Script and record in one: a test sets behaviour and reply before the transfer, the functions in
// kCalls act on them and note what they were asked. Each test has its own, as a member of the
// fixture.
struct FakeSystem {
    Behaviour behaviour = Behaviour::EndsInTime;
    std::uint32_t nowMs = 0;
    std::vector<std::string> log;
    std::vector<std::uint32_t> waits;  // the limit of every wait, in order
    // After a transfer it is compared as an address only, unless the buffer was kept; otherwise
    // the memory behind it may be gone.
    std::uint8_t* started = nullptr;   // the buffer the last transfer was given
    bool startedWrite = false;
    std::uint32_t startedLength = 0;
    // Copied during the start call, so a test can check the bytes after the transfer's own buffer
    // has been given up.
    std::vector<std::uint8_t> startedBytes;  // what that buffer held at the start
    // Keeping a record does not lower this, so at the end of a test it must equal the number of
    // kept records.
    int live = 0;                      // records made and not freed
    std::vector<std::unique_ptr<Overlapped>> keptRecords;
    std::vector<std::unique_ptr<std::uint8_t[]>> keptBuffers;
    // Must hold at least as many bytes as the read asks for, and must be set for a read under
    // CompletesOnCancel, which copies from it without a null check.
    const std::uint8_t* reply = nullptr;  // what a read that ends receives
};

// The lambdas in kCalls capture nothing, so they reach the running test's state through this
// pointer. It is valid only between SetUp and TearDown.
FakeSystem* fake = nullptr;

constexpr std::uint32_t kRefusedCode = 31;  // ERROR_GEN_FAILURE
constexpr std::uint32_t kNoEventCode = 1450;

Overlapped* record(void* p) { return static_cast<Overlapped*>(p); }

// The entries are matched by position: make a record, free it, start, wait, cancel, fetch the
// result, keep. All but the first add a line to the log, which is why a transfer that gets no
// event leaves the log empty.
const OverlappedCalls kCalls{
    [](std::uint32_t* error) -> void* {
        // Returns before live is raised: no record exists, so none has to be freed.
        if (fake->behaviour == Behaviour::NoEvent) {
            *error = kNoEventCode;
            return nullptr;
        }
        ++fake->live;
        return new Overlapped;
    },
    [](void* p) {
        fake->log.push_back("free");
        --fake->live;
        delete record(p);
    },
    [](OsHandle, bool write, std::uint8_t* buffer, std::uint32_t length, void* p, std::uint32_t* error) {
        fake->log.push_back(write ? "write" : "read");
        fake->started = buffer;
        fake->startedWrite = write;
        fake->startedLength = length;
        fake->startedBytes.assign(buffer, buffer + length);
        // Ends the transfer as a success: sets the event and, for a read, fills the buffer from
        // reply.
        const auto end = [&] {
            record(p)->signalled = true;
            if (!write && fake->reply != nullptr) std::memcpy(buffer, fake->reply, length);
        };
        // Behaviours that are not named here leave the event unset and start as pending; what
        // becomes of them is decided in the wait and cancel calls.
        switch (fake->behaviour) {
            case Behaviour::EndsAtOnce: end(); return StartOutcome::Done;
            case Behaviour::RefusedAtStart: *error = kRefusedCode; return StartOutcome::Failed;
            // The caller is still told Pending, but the event is already set, so its wait returns
            // at once and the clock stays at 0.
            case Behaviour::EndsInTime: end(); break;
            default: break;
        }
        *error = kErrorTransferStillPending;
        return StartOutcome::Pending;
    },
    [](void* p, std::uint32_t timeoutMs, std::uint32_t*) {
        fake->log.push_back("wait " + std::to_string(timeoutMs));
        fake->waits.push_back(timeoutMs);
        // A signalled wait costs no time, whatever its limit; only the lines below move the clock.
        if (record(p)->signalled) return WaitOutcome::Signalled;
        fake->nowMs += timeoutMs;
        return WaitOutcome::TimedOut;
    },
    [](OsHandle, void* p) {
        fake->log.push_back("cancel");
        switch (fake->behaviour) {
            // The event is set as well as the abort flag, so the wait after the cancel returns at
            // once and the result call then reports the abort.
            case Behaviour::CancelEnds: record(p)->signalled = record(p)->aborted = true; break;
            case Behaviour::CompletesOnCancel:
                record(p)->signalled = true;
                // The data arrives although the first wait timed out, so the caller has to fetch
                // the result after a cancel instead of assuming that nothing came.
                if (!fake->startedWrite) std::memcpy(fake->started, fake->reply, fake->startedLength);
                break;
            default: break;
        }
    },
    [](OsHandle, void* p, std::uint32_t* bytes, std::uint32_t* error) {
        fake->log.push_back("result");
        EXPECT_TRUE(record(p)->signalled) << "asked for the result of a transfer still running";
        // This code stays inside the transfer: the CancelEnds case expects the caller to see
        // kErrorTimeout instead.
        if (record(p)->aborted) {
            *error = kErrorOperationAborted;
            return false;
        }
        *bytes = fake->startedLength;
        return true;
    },
    [](void* p, std::uint8_t* buffer) {
        fake->log.push_back("keep");
        // Takes ownership of both pointers, so the record must come from new and the buffer from
        // new[]. They live until the fixture is destroyed, which lets a test write to them after
        // the transfer has returned.
        fake->keptRecords.emplace_back(record(p));
        fake->keptBuffers.emplace_back(buffer);
    },
};

class OverlappedTest : public ::testing::Test {
protected:
    void SetUp() override { fake = &system; }
    void TearDown() override {
        fake = nullptr;
        // A leaked record gives live 1 against 0 kept; one both freed and kept gives 0 against 1.
        // CancelNeverEnds run as a write and a read gives 2 and 2.
        EXPECT_EQ(system.live, static_cast<int>(system.keptRecords.size()))
            << "every record is freed or kept, none both";
    }
    FakeSystem system;
};

// ---------------------------------------------------------------------------
// One transfer, each way it can end.

struct Case {
    const char* name;
    Behaviour behaviour;
    TransferStatus status;
    std::uint32_t errorCode;
    std::vector<std::string> log;  // the calls, in order
    // Only waits that run out count: 1000 for CancelEnds, as the wait of 2000 after the cancel is
    // signalled, and 1000 + 2000 = 3000 for CancelNeverEnds.
    std::uint32_t elapsedMs;       // on the stand-in's clock, with a 1000 ms limit
};

// Found by GoogleTest through argument-dependent lookup; without it a failing case would be
// printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class TransferEndTest : public OverlappedTest, public ::testing::WithParamInterface<Case> {};

TEST_P(TransferEndTest, EndsAsTheSystemSaysWithinItsBounds) {
    const Case& c = GetParam();
    system.behaviour = c.behaviour;
    const std::uint8_t report[4] = {0x00, 0x01, 0x02, 0x03};
    system.reply = report;

    for (const bool write : {true, false}) {
        SCOPED_TRACE(write ? "write" : "read");
        system.log.clear();
        system.nowMs = 0;
        // 0xAA does not occur in report, so a single stray byte written to target shows.
        std::uint8_t target[4] = {0xAA, 0xAA, 0xAA, 0xAA};
        const TransferResult r = write ? overlappedTransfer(kCalls, nullptr, report, nullptr, 4, 1000)
                                       : overlappedTransfer(kCalls, nullptr, nullptr, target, 4, 1000);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.errorCode, c.errorCode);
        EXPECT_EQ(r.bytes, c.status == TransferStatus::Done ? 4u : 0u);
        std::vector<std::string> expected = c.log;
        // The table lists the calls of a write; a read differs only in its first entry. NoEvent
        // has an empty log, on which front() would be undefined.
        if (!write && !expected.empty()) expected.front() = "read";
        EXPECT_EQ(system.log, expected);
        EXPECT_EQ(system.nowMs, c.elapsedMs);
        // No transfer was started, so started is still null and there is no copy to check.
        if (c.behaviour == Behaviour::NoEvent) continue;
        EXPECT_NE(system.started, write ? report : target) << "the system is given a copy, never the caller's buffer";
        if (write) {
            EXPECT_EQ(system.startedBytes, std::vector<std::uint8_t>(report, report + 4));
        }
        const std::uint8_t untouched[4] = {0xAA, 0xAA, 0xAA, 0xAA};
        // Bytes may reach the caller only from a read that is Done. A write is not given target at
        // all, and a read that timed out must leave it alone.
        const bool received = !write && c.status == TransferStatus::Done;
        EXPECT_EQ(std::memcmp(target, received ? report : untouched, 4), 0);
    }
}

// The last argument names each test after its case, so case names must be unique and hold only
// characters valid in a test name.
INSTANTIATE_TEST_SUITE_P(
    Overlapped, TransferEndTest,
    ::testing::Values(
        Case{"EndsAtOnce", Behaviour::EndsAtOnce, TransferStatus::Done, 0, {"write", "result", "free"}, 0},
        Case{"RefusedAtStart", Behaviour::RefusedAtStart, TransferStatus::Failed, kRefusedCode, {"write", "free"}, 0},
        Case{"NoEvent", Behaviour::NoEvent, TransferStatus::Failed, kNoEventCode, {}, 0},
        Case{"EndsInTime", Behaviour::EndsInTime, TransferStatus::Done, 0, {"write", "wait 1000", "result", "free"}, 0},
        Case{"CancelEnds",
             Behaviour::CancelEnds,
             TransferStatus::TimedOut,
             kErrorTimeout,
             {"write", "wait 1000", "cancel", "wait 2000", "result", "free"},
             1000},
        Case{"CompletesOnCancel",
             Behaviour::CompletesOnCancel,
             TransferStatus::Done,
             0,
             {"write", "wait 1000", "cancel", "wait 2000", "result", "free"},
             1000},
        // Bounded: 2 s for the cancel, then the record and the copy are kept,
        // never freed, since the system may still write them.
        Case{"CancelNeverEnds",
             Behaviour::CancelNeverEnds,
             TransferStatus::TimedOut,
             kErrorTransferStillPending,
             {"write", "wait 1000", "cancel", "wait 2000", "keep"},
             1000 + kCancelWaitMs}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The link over a backend whose cancel never ends.

struct Closes {
    std::vector<OsHandle> closed;
};
// fakeClose is a plain function pointer without a user argument, so it finds the running test's
// list here, as kCalls does through fake.
Closes* closes = nullptr;

TransferResult fakeWrite(OsHandle h, const std::uint8_t* report, std::uint32_t length, std::uint32_t timeoutMs) {
    return overlappedTransfer(kCalls, h, report, nullptr, length, timeoutMs);
}
TransferResult fakeRead(OsHandle h, std::uint8_t* buffer, std::uint32_t length, std::uint32_t timeoutMs) {
    return overlappedTransfer(kCalls, h, nullptr, buffer, length, timeoutMs);
}
std::int32_t fakeClose(OsHandle h) {
    closes->closed.push_back(h);
    return 1;
}

// Runs writeReport, readReport and closeLink against real calls of overlappedTransfer, with only
// the system below it replaced. The link is filled in by hand as if already open, so no device
// search takes place.
class StuckCancelLinkTest : public OverlappedTest {
protected:
    void SetUp() override {
        OverlappedTest::SetUp();
        closes = &closed;
        ops.name = "stuck cancel";
        ops.writeFile = fakeWrite;
        ops.readFile = fakeRead;
        ops.closeHandle = fakeClose;
        // Holds the addresses of backend and events, both members of the fixture, so they stay
        // valid for the whole test. The sink casts its user pointer back to the type of events;
        // the two must be changed together.
        ctx = LinkContext{&backend, kReadTimeoutMs, kEraseReadTimeoutMs, kWriteAttemptTimeoutMs,
                          EventSink{[](void* user, const LinkEvent& e) {
                                        static_cast<std::vector<LinkEvent>*>(user)->push_back(e);
                                    },
                                    &events}};
        link.deviceFound = 1;
        link.writeHandle = writeHandle;
        link.readHandle = readHandle;
        system.behaviour = Behaviour::CancelNeverEnds;
    }
    void TearDown() override {
        closes = nullptr;
        OverlappedTest::TearDown();
    }
    std::size_t closesOf(OsHandle h) const {
        std::size_t n = 0;
        for (OsHandle c : closed.closed) n += c == h ? 1 : 0;
        return n;
    }

    // Declared before backend, which is constructed from it; SetUp fills in the entries
    // afterwards.
    Win32Calls ops{};
    const Win32Backend backend{ops};
    Closes closed;
    std::vector<LinkEvent> events;
    LinkContext ctx{};
    DeviceLink link{};
    // Made-up values that no fake dereferences. They must differ from each other, so closesOf can
    // tell them apart, and from null, which marks a closed handle.
    OsHandle writeHandle = reinterpret_cast<OsHandle>(std::uintptr_t{0x10});
    OsHandle readHandle = reinterpret_cast<OsHandle>(std::uintptr_t{0x20});
};

TEST_F(StuckCancelLinkTest, WriteTimesOutOnceKeepsItsCopyAndClosesTheHandleOnce) {
    std::uint8_t packet[kReportSize - 1];
    // Counts up from 1, so the packet's first byte differs from the 0x00 that precedes it in the
    // report and a shift by one would show.
    for (std::uint32_t i = 0; i < kReportSize - 1; ++i) packet[i] = static_cast<std::uint8_t>(i + 1);
    TransferOutcome outcome{};

    EXPECT_EQ(writeReport(link, ctx, packet, &outcome), 0);
    EXPECT_EQ(outcome, TransferOutcome::TimedOut);
    EXPECT_EQ(system.waits, (std::vector<std::uint32_t>{kWriteAttemptTimeoutMs, kCancelWaitMs}))
        << "one attempt, not retried: the bound does not multiply by the write attempts";
    EXPECT_EQ(system.nowMs, kWriteAttemptTimeoutMs + kCancelWaitMs);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, LinkEventKind::WriteFailed);
    EXPECT_TRUE(events[0].timedOut);
    EXPECT_EQ(events[0].errorCode, kErrorTransferStillPending);

    // What the system may still read stays valid and whole.
    ASSERT_EQ(system.keptBuffers.size(), 1u);
    // Fatal on failure, because the lines below read through started, which is known to be alive
    // only if it is the kept buffer.
    ASSERT_EQ(system.keptBuffers[0].get(), system.started);
    EXPECT_EQ(system.started[0], 0x00);
    EXPECT_EQ(std::memcmp(system.started + 1, packet, kReportSize - 1), 0);
    EXPECT_FALSE(system.keptRecords[0]->signalled);

    EXPECT_EQ(closesOf(writeHandle), 1u) << "closed at once";
    EXPECT_EQ(link.writeHandle, nullptr) << "and marked closed";
    EXPECT_EQ(writeReport(link, ctx, packet, &outcome), 0);
    EXPECT_EQ(outcome, TransferOutcome::NoDevice) << "nothing more goes over it";
    closeLink(link, ctx);
    EXPECT_EQ(closesOf(writeHandle), 1u) << "never closed twice";
    EXPECT_EQ(closesOf(readHandle), 1u);
    // Still one: the second writeReport started no transfer, or there would be another kept
    // record.
    EXPECT_EQ(system.keptRecords.size(), 1u);
}

TEST_F(StuckCancelLinkTest, ReadTimesOutAndALateReportNeverReachesThePacket) {
    std::uint8_t packet[kReportSize - 1];
    // Differs from the 0xEE written later, so any byte of the late report that reached the packet
    // would be seen.
    std::memset(packet, 0x5A, sizeof packet);
    TransferOutcome outcome{};

    EXPECT_EQ(readReport(link, ctx, packet, &outcome), 0u);
    EXPECT_EQ(outcome, TransferOutcome::TimedOut);
    EXPECT_EQ(system.waits, (std::vector<std::uint32_t>{kReadTimeoutMs, kCancelWaitMs}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, LinkEventKind::ReadFailed);
    EXPECT_EQ(events[0].errorCode, kErrorTransferStillPending);

    // The driver completes the request long after: into the kept copy (a
    // freed one would be a use after free under the sanitizers).
    ASSERT_EQ(system.keptBuffers.size(), 1u);
    // Checked before the memset below, which relies on this length to stay within the kept buffer.
    ASSERT_EQ(system.startedLength, kReportSize);
    std::memset(system.started, 0xEE, system.startedLength);
    system.keptRecords[0]->signalled = true;
    for (std::uint8_t b : packet) ASSERT_EQ(b, 0x5A);

    // Only the handle that got stuck is given up by the failed read; the write handle is closed by
    // closeLink.
    EXPECT_EQ(link.readHandle, nullptr);
    EXPECT_EQ(readReport(link, ctx, packet, &outcome), 0u);
    EXPECT_EQ(outcome, TransferOutcome::NoDevice);
    closeLink(link, ctx);
    EXPECT_EQ(closesOf(readHandle), 1u);
    EXPECT_EQ(closesOf(writeHandle), 1u);
}

}  // namespace
}  // namespace vellix::testing
