// The engine's session as a host other than the flasher uses it: opening a
// device by its path among several, commands on a link that is not open,
// the version reply as it came, a backend that throws at any call of a flash
// or of the search, and more devices than one search has room for.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/simulated_system.h"
#include "sim/simulated_world.h"
#include "flash/hex_file.h"
#include "flash/record_plan.h"
#include "flash/send_plan.h"
#include "host/session.h"
#include "sim/bootloader.h"
#include "sim/backend.h"
#include "sim/record_faults.h"
#include "sim/world.h"

namespace vellix::flash {
namespace {

const std::vector<HexRecord>& sampleRecords() {
    static const std::vector<HexRecord> records = [] {
        std::ifstream in(VELLIX_SAMPLE_HEX, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const ParseResult parsed = parseHexFile(text, nullptr);
        EXPECT_TRUE(parsed.ok());
        return planFileRecords(parsed.file).records;
    }();
    return records;
}

class SessionTest : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_EQ(sim::world().openHandleCount(), 0u);
        EXPECT_EQ(sim::world().openSetCount(), 0u);
        sim::world().reset();
    }
};

TEST_F(SessionTest, OpensTheDeviceAtAPathAndOnlyThatOne) {
    sim::Scenario options;
    options.devices = 3;
    sim::SimulatedSystem system(options);
    Session session(system.ops(), SessionLimits{}, system.clock(), nullptr, nullptr);
    const OpenResult all = session.list();
    ASSERT_EQ(all.devices.size(), 3u);

    // The second one, asked for by its path, gets the version request.
    const OpenResult o = session.openPath(all.devices[1].path, 0);
    ASSERT_EQ(o.status, OpenStatus::Opened);
    EXPECT_TRUE(session.version().ok());
    EXPECT_EQ(sim::world().writtenTo(0).size(), 0u);
    EXPECT_EQ(sim::world().writtenTo(1).size(), 1u);
    EXPECT_EQ(sim::world().writtenTo(2).size(), 0u);

    // Without a path, several are refused; a path that is not there is no device, after the wait.
    EXPECT_EQ(session.open(0, false).status, OpenStatus::Several);
    EXPECT_FALSE(session.isOpen());
    const std::uint64_t before = sim::world().now();
    EXPECT_EQ(session.openPath(all.devices[1].path + u"x", 300).status, OpenStatus::NoDevice);
    EXPECT_GE(sim::world().now() - before, 300u);
}

TEST_F(SessionTest, APathThatAppearsDuringTheWaitIsOpened) {
    sim::Scenario options;
    options.appearAfterMs = 250;
    sim::SimulatedSystem system(options);
    Session probe(system.ops(), SessionLimits{}, system.clock(), nullptr, nullptr);
    const std::string path8 = sim::simulatedPath(DeviceId{}, 1);
    const std::u16string path(path8.begin(), path8.end());
    const OpenResult o = probe.openPath(path, 1000);
    EXPECT_EQ(o.status, OpenStatus::Opened);
    EXPECT_GE(o.waitedMs, 250u);
}

TEST_F(SessionTest, CommandsOnALinkThatIsNotOpenSendNothing) {
    sim::SimulatedSystem system(sim::Scenario{});
    Session session(system.ops(), SessionLimits{}, system.clock(), nullptr, nullptr);
    for (const FlashReport& r : {session.erase(), session.version(), session.jump(),
                                 session.flash(sampleRecords(), FlashOptions{})}) {
        EXPECT_EQ(r.reason, StopReason::TransferFailed);
        EXPECT_EQ(r.last.request, Transfer::None) << "not sent";
    }
    EXPECT_EQ(session.requestsSent(), 0u);
    EXPECT_EQ(sim::world().count("WriteFile"), 0u);
}

// The version request alone: a reply that decodes, one that does not (read,
// but no version), and none at all.
TEST_F(SessionTest, TheVersionAsTheReplyCame) {
    enum class Reply { Decodes, TooShort, None };
    for (const Reply c : {Reply::Decodes, Reply::TooShort, Reply::None}) {
        SCOPED_TRACE(static_cast<int>(c));
        sim::world().reset();
        if (c == Reply::TooShort) {
            // SOH, the command 01 escaped, EOT: no version bytes in it.
            auto device = std::make_shared<sim::ScriptedDevice>();
            device->replies.push_back({sim::Packet64{kSoh, kDle, 0x01, kEot}, 1});
            sim::world().attachBootloader(device);
        } else {
            sim::BootloaderConfig config;
            config.version = {3, 1, 4};
            auto boot = std::make_shared<sim::Bootloader>(config);
            boot->faults.silent = c == Reply::None;
            sim::world().attachBootloader(boot);
        }
        Session session(simulatedBackend(), SessionLimits{}, host::worldClock(), nullptr, nullptr);
        ASSERT_EQ(session.open(0, false).status, OpenStatus::Opened);
        const FlashReport r = session.version();
        if (c == Reply::None) {
            EXPECT_EQ(r.reason, StopReason::TransferFailed);
            EXPECT_EQ(r.last.reply, Transfer::TimedOut);
            EXPECT_FALSE(r.versionRead);
            EXPECT_TRUE(session.inDoubt()) << "a late reply may still come";
            ASSERT_EQ(session.open(0, false).status, OpenStatus::Opened);
            EXPECT_FALSE(session.inDoubt());
            continue;
        }
        EXPECT_TRUE(r.ok());
        EXPECT_TRUE(r.versionRead);
        EXPECT_FALSE(session.inDoubt());
        ASSERT_EQ(r.version.has_value(), c == Reply::Decodes);
        if (r.version) {
            EXPECT_EQ(r.version->versionHigh, 3);
            EXPECT_EQ(r.version->versionLow, 1);
            EXPECT_EQ(r.version->versionExtra, 4);
        }
    }
}

// One session for two commands, as the flasher's session and the station's
// have it: the first stops on a reply that comes late, the second runs
// under a longer limit. Taken for the second's, the late reply shifts every
// later one a request off: a refusal is named wrongly, passes for success,
// or leaves an unprogrammed record counted as acknowledged.
TEST_F(SessionTest, ALateReplyIsNeverTakenForTheNextCommands) {
    enum class Late { Erase, Record };
    struct Case {
        const char* name;
        Late late;
        std::size_t refuse;  // the record (from 1) the device refuses in the second flash; 0: none
    };
    const std::size_t total = sampleRecords().size();
    const Case cases[] = {
        {"a late erase reply, then a good flash", Late::Erase, 0},
        {"a late erase reply, then a refused record", Late::Erase, 100},
        {"a late record reply, then a good flash", Late::Record, 0},
        {"a late record reply, then a refused end of file", Late::Record, total},
        {"a late record reply, then a refused record", Late::Record, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::world().reset();
        auto boot = std::make_shared<sim::Bootloader>();  // an erase takes 40 ms, a record 1 ms
        auto device = std::make_shared<sim::FaultyBootloader>(boot, sim::RecordFaults{}, 1000);
        sim::world().attachBootloader(device);
        // A reply limit of 5 ms; an erase limit short of the erase for the late erase reply.
        const std::uint32_t eraseMs = c.late == Late::Erase ? 20 : 1000;
        Session session(simulatedBackend(), SessionLimits{5, eraseMs, 1000}, host::worldClock(), nullptr, nullptr);
        ASSERT_EQ(session.open(0, false).status, OpenStatus::Opened);
        if (c.late == Late::Erase) {
            const FlashReport first = session.erase();
            ASSERT_EQ(first.last.reply, Transfer::TimedOut);
        } else {
            // The sixth record's reply comes 50 ms late.
            device->faults().afterRecord = [&](std::uint32_t n) { boot->faults.extraDelayMs = n == 5 ? 50 : 0; };
            const FlashReport first = session.flash(sampleRecords(), FlashOptions{true, false});
            ASSERT_EQ(first.last.reply, Transfer::TimedOut);
            ASSERT_EQ(first.failedRecord, std::optional<std::size_t>(5));
            device->faults().afterRecord = nullptr;
        }
        EXPECT_EQ(session.lateRepliesOwed(), 1u);
        session.setLimits(SessionLimits{100, 1000, 1000});
        if (c.refuse != 0) device->faults().refuseRecord = device->records() + static_cast<std::uint32_t>(c.refuse);
        // Over what the first left: the erase's own reply is an erase's, so
        // after a late record reply the second goes without one.
        const FlashReport r = session.flash(sampleRecords(), FlashOptions{c.late == Late::Erase, false});
        EXPECT_EQ(session.lateRepliesOwed(), 0u);
        if (c.refuse == 0) {
            EXPECT_TRUE(r.ok()) << static_cast<int>(r.reason);
            EXPECT_EQ(r.acknowledged, total);
            EXPECT_TRUE(r.version.has_value()) << "the version request had its own reply";
            EXPECT_EQ(boot->state().violationCount, 0u);
            continue;
        }
        EXPECT_EQ(r.reason, StopReason::Refused);
        EXPECT_EQ(r.failedRecord, std::optional<std::size_t>(c.refuse - 1));
        EXPECT_EQ(r.acknowledged, c.refuse - 1);
        EXPECT_EQ(r.lastAcknowledged, std::optional<std::size_t>(c.refuse - 2));
        // Record 100 is line 100 of the sample: 16 bytes at 0xF620, left blank.
        if (c.refuse == 100) {
            EXPECT_EQ(boot->read(0xF620, 16), std::vector<std::uint8_t>(16, 0xFF));
        }
    }
}

// A backend that throws inside any one call of a flash: nothing escapes,
// the flash does not end good, and nothing stays open but what a throwing
// release was asked to release.
TEST_F(SessionTest, ABackendThatThrowsAtAnyCallOfAFlash) {
    const std::vector<HexRecord> records(sampleRecords().begin(), sampleRecords().begin() + 6);
    std::size_t calls = 0;
    {
        sim::SimulatedSystem system(sim::Scenario{});
        Session session(system.ops(), SessionLimits{}, system.clock(), nullptr, nullptr);
        ASSERT_EQ(session.open(0, false).status, OpenStatus::Opened);
        sim::world().onCall = [&calls](const sim::CallRecord&) { ++calls; };
        ASSERT_TRUE(session.flash(records, FlashOptions{true, true}).ok());
        sim::world().onCall = nullptr;
    }
    ASSERT_GT(calls, 2 * records.size());
    for (std::size_t at = 0; at < calls; ++at) {
        SCOPED_TRACE("throw at call " + std::to_string(at));
        sim::SimulatedSystem system(sim::Scenario{});
        bool released = false;
        {
            Session session(system.ops(), SessionLimits{}, system.clock(), nullptr, nullptr);
            ASSERT_EQ(session.open(0, false).status, OpenStatus::Opened);
            std::size_t n = 0;
            sim::world().onCall = [&](const sim::CallRecord& c) {
                if (n++ != at) return;
                released = c.op == "CloseHandle";
                throw std::runtime_error("the system failed inside " + c.op);
            };
            const FlashReport r = session.flash(records, FlashOptions{true, true});
            EXPECT_FALSE(r.ok());
            EXPECT_EQ(r.reason, StopReason::TransferFailed);
            EXPECT_TRUE(session.inDoubt());
            sim::world().onCall = nullptr;
        }
        EXPECT_EQ(sim::world().openHandleCount(), released ? 1u : 0u);
        sim::world().reset();
    }
}

// A flash of more records than the session builds frames for at once is
// reported over the whole list: counts, indexes, progress, and a refusal
// where the whole plan run in one go puts it.
class ManyRecords : public FlashObserver {
public:
    void recordAcknowledged(std::size_t index, const Progress& p) override {
        EXPECT_EQ(index, seen.size());
        EXPECT_EQ(p.recordsAcknowledged, seen.size() + 1);
        seen.push_back(p);
    }
    std::vector<Progress> seen;
};

TEST_F(SessionTest, AFlashOfManyRecordsIsReportedWhole) {
    constexpr std::size_t kBytes = 10'000;  // 1-byte records: several pieces of the plan
    std::vector<HexRecord> records{linearAddressRecord(1, 0)};
    std::vector<ImageRun> image{{0, {}}};
    for (std::size_t i = 0; i < kBytes; ++i) {
        const auto b = static_cast<std::uint8_t>(i * 13 + 5);
        records.push_back(HexRecord{static_cast<std::uint32_t>(i + 2), kData, static_cast<std::uint16_t>(i), {b}});
        image[0].bytes.push_back(b);
    }
    records.push_back(HexRecord{static_cast<std::uint32_t>(kBytes + 2), kEndOfFile, 0, {}});
    for (const std::uint32_t window : {1u, 4u}) {
        SCOPED_TRACE("window " + std::to_string(window));
        {
            sim::SimulatedSystem system(sim::Scenario{});
            ManyRecords watch;
            Session session(system.ops(), SessionLimits{}, system.clock(), &watch, nullptr);
            ASSERT_EQ(session.open(0, false).status, OpenStatus::Opened);
            const FlashReport r = session.flash(records, FlashOptions{true, true, window});
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(r.acknowledged, records.size());
            EXPECT_EQ(r.dataBytes, kBytes);
            EXPECT_EQ(r.lastAcknowledged, records.size() - 1);
            EXPECT_EQ(r.stoppedAt, records.size() + 2);  // erase, records, version, jump
            EXPECT_EQ(r.last.step, r.stoppedAt);
            EXPECT_TRUE(r.erased && r.versionRead && r.ran);
            EXPECT_EQ(session.requestsSent(), records.size() + 3);
            ASSERT_EQ(watch.seen.size(), records.size());
            for (const Progress& p : watch.seen) {
                EXPECT_EQ(p.recordsTotal, records.size());
                EXPECT_EQ(p.bytesTotal, kBytes);
            }
            EXPECT_EQ(watch.seen.back().bytesAcknowledged, kBytes);
            EXPECT_TRUE(system.flashHolds(0, image));
        }
        sim::world().reset();
        // Refused far into the list: the report is the one the plan built
        // whole gives, run in one go.
        const auto flashed = [&](bool whole, std::size_t& sent) {
            sim::Scenario refusing;
            refusing.refuseRecord = 9'000;
            sim::SimulatedSystem system(refusing);
            Session session(system.ops(), SessionLimits{}, system.clock(), nullptr, nullptr);
            EXPECT_EQ(session.open(0, false).status, OpenStatus::Opened);
            std::vector<PlanStep> plan;
            EXPECT_TRUE(planFromRecords(records, PlanOptions{true, false}, plan));
            const FlashReport r = whole ? session.run(plan, window) : session.flash(records, FlashOptions{true, false, window});
            sent = session.requestsSent();
            session.close();
            sim::world().reset();
            return r;
        };
        std::size_t sentWhole = 0, sentInPieces = 0;
        const FlashReport want = flashed(true, sentWhole);
        const FlashReport got = flashed(false, sentInPieces);
        EXPECT_EQ(want.reason, StopReason::Refused);
        EXPECT_EQ(want.failedRecord, 8'999u);
        EXPECT_EQ(got.reason, want.reason);
        EXPECT_EQ(got.stoppedAt, want.stoppedAt);
        EXPECT_EQ(got.last.step, want.last.step);
        EXPECT_EQ(got.last.kind, want.last.kind);
        EXPECT_EQ(got.last.accepted, want.last.accepted);
        EXPECT_EQ(got.failedRecord, want.failedRecord);
        EXPECT_EQ(got.erased, want.erased);
        EXPECT_EQ(got.versionRead, want.versionRead);
        if (window == 1) {  // every record a drain: the very same exchanges
            EXPECT_EQ(got.acknowledged, want.acknowledged);
            EXPECT_EQ(got.uncertainBegin, want.uncertainBegin);
            EXPECT_EQ(got.uncertainEnd, want.uncertainEnd);
            EXPECT_EQ(got.uncertainRecordsFirst, want.uncertainRecordsFirst);
            EXPECT_EQ(got.uncertainRecordsEnd, want.uncertainRecordsEnd);
            EXPECT_EQ(sentInPieces, sentWhole);
        }
        // With more in flight each piece ends at a drain of its own, which
        // may fall elsewhere: still, what came before the last drain is
        // acknowledged and all from there to what was sent last is in doubt.
        for (const FlashReport* r : {&want, &got}) {
            EXPECT_EQ(r->dataBytes, r->acknowledged - 1);  // the address record carries none
            EXPECT_EQ(r->lastAcknowledged, r->acknowledged - 1);
            EXPECT_EQ(r->uncertainRecordsFirst, r->acknowledged);
            EXPECT_EQ(r->uncertainBegin, r->acknowledged + 1);  // after the erase
            EXPECT_GT(r->uncertainRecordsEnd, *r->failedRecord);
            EXPECT_EQ(r->uncertainEnd, r->uncertainRecordsEnd + 1);
        }
        EXPECT_EQ(sentInPieces, got.uncertainEnd);
        EXPECT_EQ(sentWhole, want.uncertainEnd);
    }
}

TEST_F(SessionTest, ABackendThatThrowsInTheSearchFailsTheOpen) {
    sim::SimulatedSystem system(sim::Scenario{});
    Session session(system.ops(), SessionLimits{}, system.clock(), nullptr, nullptr);
    for (const char* op : {"ListDevices", "CreateFileW", "ReadIdentity"}) {
        SCOPED_TRACE(op);
        sim::world().onCall = [op](const sim::CallRecord& c) {
            if (c.op == op) throw std::runtime_error("the system failed");
        };
        EXPECT_EQ(session.open(0, false).status, OpenStatus::Failed);
        EXPECT_EQ(session.list().status, OpenStatus::Failed);
        EXPECT_FALSE(session.isOpen());
        sim::world().onCall = nullptr;
        EXPECT_EQ(sim::world().openHandleCount(), 0u);
    }
    EXPECT_EQ(session.open(0, false).status, OpenStatus::Opened);
}

TEST_F(SessionTest, ListsMoreDevicesThanOneSearchHasRoomFor) {
    for (int i = 0; i < 20; ++i) {
        sim::InterfaceSpec settings;
        for (char c : "boot-" + std::to_string(i)) settings.path += static_cast<char16_t>(c);
        settings.vendorId = kVendorId;
        settings.productId = kProductId;
        sim::world().attach(settings);
    }
    Session session(simulatedBackend(), SessionLimits{}, host::worldClock(), nullptr, nullptr);
    const OpenResult o = session.list();
    EXPECT_EQ(o.search.matching, 20u);
    ASSERT_EQ(o.devices.size(), 20u);
    EXPECT_EQ(o.devices.back().path, u"boot-19");
}

}  // namespace
}  // namespace vellix::flash
