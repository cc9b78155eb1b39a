// DeviceLink over the simulated world: the search, every failure row, the
// 51-attempt write and the bounded read.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "sim_fixture.h"

namespace vellix::testing {
namespace {

using ::vellix::testing::operator<<;  // table cases print as their names

constexpr std::uint16_t kVid = 0x04D8, kPid = 0x003C;

class LinkTest : public SimWorldTest {
protected:
    // Opens and searches; returns what findDevice said.
    std::int32_t openAndFind() {
        openLink(link, ctx);
        return findDevice(link, ctx);
    }
    std::vector<std::string> openedPaths() const {
        std::vector<std::string> paths;
        for (const auto& c : sim::world().calls)
            if (c.op == "CreateFileW") paths.push_back(c.detail.substr(0, c.detail.find(", ")));
        return paths;
    }

    LinkContext ctx = context();
    DeviceLink link{};
    std::uint8_t packet[kPacketBytes] = {};
};

// ---------------------------------------------------------------------------
// The search over several interfaces.

struct EnumCase {
    const char* name;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> interfaces;  // vid, pid in enumeration order
    int expectedFound;
    std::vector<std::string> expectedOpens;  // CreateFileW paths, in order
};

class EnumerationTest : public LinkTest, public ::testing::WithParamInterface<EnumCase> {};

TEST_P(EnumerationTest, OpensInOrderAndKeepsOnlyTheMatch) {
    const EnumCase& c = GetParam();
    std::vector<sim::InterfaceId> ids;
    for (std::size_t i = 0; i < c.interfaces.size(); ++i) {
        const std::string name = "if" + std::to_string(i);
        ids.push_back(w().attach(hidInterface(c.interfaces[i].first, c.interfaces[i].second, name.c_str())));
    }

    EXPECT_EQ(openAndFind(), c.expectedFound);
    EXPECT_EQ(link.deviceFound, c.expectedFound);
    EXPECT_EQ(openedPaths(), c.expectedOpens);
    EXPECT_EQ(w().openSetCount(), 0u) << "the interface set is destroyed whatever the outcome";
    if (c.expectedFound) {
        EXPECT_EQ(w().openHandleCount(), 2u) << "only the match's two handles stay open";
        EXPECT_NE(link.writeHandle, nullptr);
        EXPECT_NE(link.readHandle, nullptr);
        EXPECT_NE(link.writeHandle, link.readHandle);
    } else {
        EXPECT_EQ(w().openHandleCount(), 0u);
        EXPECT_EQ(link.writeHandle, nullptr);
        EXPECT_EQ(link.readHandle, nullptr);
    }
    closeLink(link, ctx);
    EXPECT_EQ(w().openHandleCount(), 0u);
    EXPECT_TRUE(events.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Link, EnumerationTest,
    ::testing::Values(
        EnumCase{"NoInterface", {}, 0, {}},
        EnumCase{"OnlyMatch", {{kVid, kPid}}, 1, {"if0", "if0"}},
        EnumCase{"MatchThirdOfFour",
                 {{0x046D, 0xC077}, {0x1234, 0x5678}, {kVid, kPid}, {kVid, kPid}},
                 1,
                 {"if0", "if0", "if1", "if1", "if2", "if2"}},
        EnumCase{"TwoMatchesFirstWins", {{kVid, kPid}, {kVid, kPid}}, 1, {"if0", "if0"}},
        EnumCase{"RightVendorWrongProduct", {{kVid, 0x003D}}, 0, {"if0", "if0"}},
        EnumCase{"WrongVendorRightProduct", {{0x04D9, kPid}}, 0, {"if0", "if0"}},
        EnumCase{"ByteSwappedIds", {{0xD804, 0x3C00}, {kPid, kVid}}, 0, {"if0", "if0", "if1", "if1"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkTest, MatchIsByAttributesNotByPath) {
    w().attach(hidInterface(0x1234, 0x0001, "\\\\?\\hid#vid_04d8&pid_003c#fake"));
    w().attach(hidInterface(kVid, kPid, "\\\\?\\hid#vid_0000&pid_0000#real"));
    ASSERT_EQ(openAndFind(), 1);
    EXPECT_EQ(openedPaths().back(), "\\\\?\\hid#vid_0000&pid_0000#real");
    closeLink(link, ctx);
}

// By path: only that interface is opened, and only when it reads 04D8:003C.
TEST_F(LinkTest, SearchByPathOpensOnlyThatInterface) {
    w().attach(hidInterface(kVid, kPid, "boot-a"));
    w().attach(hidInterface(0x046D, 0xC077, "mouse"));
    w().attach(hidInterface(kVid, kPid, "boot-b"));
    struct Want {
        const char16_t* path;
        int found;
    };
    for (const Want& want : {Want{u"boot-b", 1}, Want{u"boot-a", 1}, Want{u"mouse", 0}, Want{u"boot", 0},
                             Want{u"boot-bb", 0}, Want{u"", 0}}) {
        SCOPED_TRACE(std::string(want.path, want.path + std::char_traits<char16_t>::length(want.path)));
        w().calls.clear();
        openLink(link, ctx);
        EXPECT_EQ(findDeviceAt(link, ctx, want.path), want.found);
        const std::vector<std::string> opens = openedPaths();
        for (const std::string& p : opens) EXPECT_EQ(std::u16string(p.begin(), p.end()), want.path);
        EXPECT_EQ(opens.size(), std::u16string(want.path) == u"mouse" ? 2u : 2u * want.found);
        EXPECT_EQ(w().openHandleCount(), 2u * want.found);
        EXPECT_EQ(w().openSetCount(), 0u);
        closeLink(link, ctx);
    }
    openLink(link, ctx);
    EXPECT_EQ(findDeviceAt(link, ctx, nullptr), 0);
}

TEST_F(LinkTest, AttributesAreReadThroughTheReadHandle) {
    w().attach(hidInterface(kVid, kPid, "dev"));
    ASSERT_EQ(openAndFind(), 1);
    char expected[24];
    std::snprintf(expected, sizeof expected, "%#llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(link.readHandle)));
    ASSERT_EQ(w().count("HidD_GetAttributes"), 1u);
    for (const auto& c : w().calls) {
        if (c.op == "HidD_GetAttributes") {
            EXPECT_EQ(c.detail, expected);
        }
    }
    closeLink(link, ctx);
}

TEST_F(LinkTest, OpenLinkResolvesBothFunctionsInOrder) {
    win32::DeviceLink link;
    win32::openLink(link, simulatedPlatform());
    EXPECT_EQ(link.hidLoaded, 1);
    EXPECT_NE(link.hidModule, nullptr);
    ASSERT_EQ(w().calls.size(), 3u);
    EXPECT_EQ(w().calls[0].op, "LoadLibrary");
    EXPECT_EQ(w().calls[1].detail, "HidD_GetHidGuid");
    EXPECT_EQ(w().calls[2].detail, "HidD_GetAttributes");
    EXPECT_EQ(link.writeHandle, nullptr);
    EXPECT_EQ(link.readHandle, nullptr);
    EXPECT_EQ(link.deviceFound, 0);
}

// ---------------------------------------------------------------------------
// Failure rows of the search. In each, a good bootloader interface follows
// the faulty one where that shows whether the search goes on.

struct SearchFaultCase {
    const char* name;
    std::function<void(sim::World&, sim::InterfaceId faulty)> inject;
    int expectedFound;
    bool expectSetupCalls;
    std::size_t expectedOpenHandles = 0;
};

class SearchFaultTest : public LinkTest, public ::testing::WithParamInterface<SearchFaultCase> {};

TEST_P(SearchFaultTest, ResultAndNothingLeftOpen) {
    const SearchFaultCase& c = GetParam();
    const auto faulty = w().attach(hidInterface(kVid, kPid, "first"));
    w().attach(hidInterface(0x1111, 0x2222, "other"));
    c.inject(w(), faulty);

    EXPECT_EQ(openAndFind(), c.expectedFound);
    EXPECT_EQ(w().count("SetupDiGetClassDevsW") > 0, c.expectSetupCalls);
    EXPECT_EQ(w().openSetCount(), 0u);
    EXPECT_EQ(w().openHandleCount(), c.expectedOpenHandles);
    closeLink(link, ctx);
    EXPECT_EQ(w().openHandleCount(), 0u);
    EXPECT_TRUE(events.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Link, SearchFaultTest,
    ::testing::Values(
        SearchFaultCase{"HidLibraryMissing", [](sim::World& w, auto) { w.system.hidLibraryMissing = true; }, 0, false},
        SearchFaultCase{"GetHidGuidMissing", [](sim::World& w, auto) { w.system.hidClassFunctionMissing = true; }, 0, false},
        SearchFaultCase{"GetAttributesMissing", [](sim::World& w, auto) { w.system.getAttributesMissing = true; }, 0,
                        false},
        SearchFaultCase{"InterfaceSetNotBuilt", [](sim::World& w, auto) { w.system.classDevsFails = true; }, 0, true},
        SearchFaultCase{"DetailSizeUnavailable", [](sim::World& w, auto id) { w.faults(id).detailSizeFails = true; },
                        0, true},
        SearchFaultCase{"DetailFillFails", [](sim::World& w, auto id) { w.faults(id).detailFillFails = true; }, 0,
                        true},
        SearchFaultCase{"DetailSizeTooSmall", [](sim::World& w, auto id) { w.faults(id).detailSizeOverride = 5; }, 0,
                        true},
        SearchFaultCase{"DetailSizeAbsurd",
                        [](sim::World& w, auto id) { w.faults(id).detailSizeOverride = 0xFFFFFFF0u; }, 0, true},
        SearchFaultCase{"ReadHandleDoesNotOpen", [](sim::World& w, auto id) { w.faults(id).failingOpens = {2}; }, 0,
                        true},
        SearchFaultCase{"NeitherHandleOpens", [](sim::World& w, auto id) { w.faults(id).failingOpens = {1, 2}; }, 0,
                        true},
        SearchFaultCase{"AttributesUnreadable", [](sim::World& w, auto id) { w.faults(id).attributesFail = true; }, 0,
                        true},
        SearchFaultCase{"WriteHandleDoesNotOpen", [](sim::World& w, auto id) { w.faults(id).failingOpens = {1}; }, 1,
                        true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkTest, FaultyInterfaceIsSkippedAndTheSearchGoesOn) {
    const std::vector<std::function<void(sim::InterfaceFaults&)>> faults = {
        [](auto& f) { f.detailSizeFails = true; },  [](auto& f) { f.detailFillFails = true; },
        [](auto& f) { f.detailSizeOverride = 3; },  [](auto& f) { f.failingOpens = {2}; },
        [](auto& f) { f.attributesFail = true; },
    };
    for (std::size_t i = 0; i < faults.size(); ++i) {
        SCOPED_TRACE(i);
        w().reset();
        faults[i](w().faults(w().attach(hidInterface(kVid, kPid, "broken"))));
        w().attach(hidInterface(kVid, kPid, "good"));
        ASSERT_EQ(openAndFind(), 1);
        EXPECT_EQ(openedPaths().back(), "good");
        EXPECT_EQ(w().openHandleCount(), 2u);
        closeLink(link, ctx);
        EXPECT_EQ(w().openHandleCount(), 0u);
    }
}

TEST_F(LinkTest, UnterminatedPathIsReadInsideItsBuffer) {
    // The system fills the record to its last byte without a NUL: the link
    // must neither read past it nor take it as the real path.
    auto& f = w().faults(w().attach(hidInterface(kVid, kPid, "abc")));
    f.detailUnterminated = true;
    f.detailSizeOverride = 20;  // 8 path units
    EXPECT_EQ(openAndFind(), 0);
    ASSERT_EQ(openedPaths().size(), 2u);
    EXPECT_EQ(openedPaths()[0], "abcabca") << "the last of the eight units becomes the NUL";
    EXPECT_EQ(w().openHandleCount(), 0u);
}

TEST_F(LinkTest, RecordsSizedForTheOtherArchitectureAreRefused) {
    // The simulated SetupAPI is the one of this build's architecture, which
    // refuses what a process of the other one would hand it.
    constexpr RecordSizes other = kRecordSizes.interfaceData == kX64RecordSizes.interfaceData ? kX86RecordSizes
                                                                                               : kX64RecordSizes;
    static_assert(other.interfaceData != kInterfaceDataSize && other.detailFixed != kDetailFixedSize);
    w().attach(hidInterface(kVid, kPid, "dev"));
    const Win32Calls& ops = simulatedPlatform();
    DevInfoSet set = ops.getClassDevs(&sim::kHidGuid, kDigcfPresent | kDigcfDeviceInterface);

    InterfaceData data{};
    data.cbSize = other.interfaceData;
    EXPECT_EQ(ops.enumDeviceInterfaces(set, &sim::kHidGuid, 0, &data), 0);
    data.cbSize = kInterfaceDataSize;
    ASSERT_NE(ops.enumDeviceInterfaces(set, &sim::kHidGuid, 0, &data), 0);

    unsigned char detail[64] = {};
    std::memcpy(detail, &other.detailFixed, sizeof other.detailFixed);
    std::uint32_t required = 0;
    EXPECT_EQ(ops.getInterfaceDetail(set, &data, detail, sizeof detail, &required), 0);
    ops.destroyDeviceInfoList(set);

    const std::vector<std::string> want = {
        "SetupDiEnumDeviceInterfaces with cbSize " + std::to_string(other.interfaceData),
        "SetupDiGetDeviceInterfaceDetailW with cbSize " + std::to_string(other.detailFixed)};
    EXPECT_EQ(w().violations, want);
    w().violations.clear();
}

TEST_F(LinkTest, HidMissingMakesNoSetupCallAndTransfersDoNothing) {
    w().system.hidLibraryMissing = true;
    w().attach(hidInterface(kVid, kPid, "dev"));
    {
        win32::DeviceLink raw;
        win32::openLink(raw, simulatedPlatform());
        EXPECT_EQ(raw.hidLoaded, 0);
        EXPECT_EQ(raw.hidModule, nullptr);
        w().clearLogs();
    }
    EXPECT_EQ(openAndFind(), 0);
    const std::size_t callsBefore = w().calls.size();
    ASSERT_EQ(callsBefore, 1u) << "only LoadLibrary";

    std::memset(packet, 0xAB, sizeof packet);
    TransferOutcome out = TransferOutcome::Done;
    EXPECT_EQ(writeReport(link, ctx, packet, &out), 0);
    EXPECT_EQ(out, TransferOutcome::NoDevice);
    EXPECT_EQ(readReport(link, ctx, packet, &out), 0u);
    EXPECT_EQ(out, TransferOutcome::NoDevice);
    EXPECT_EQ(packet[0], 0xAB);
    EXPECT_EQ(w().calls.size(), callsBefore) << "no system call on a link without a device";
    EXPECT_TRUE(events.empty());
}

// ---------------------------------------------------------------------------
// Writing.

class WriteTest : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        device = std::make_shared<sim::ScriptedDevice>();
        id = w().attachBootloader(device);
        ASSERT_EQ(openAndFind(), 1);
        for (std::uint32_t i = 0; i < kPacketBytes; ++i) packet[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    std::vector<std::string> writeDetails() const {
        std::vector<std::string> d;
        for (const auto& c : w().calls)
            if (c.op == "WriteFile") d.push_back(c.detail);
        return d;
    }
    std::shared_ptr<sim::ScriptedDevice> device;
    sim::InterfaceId id = 0;
};

struct WriteCase {
    const char* name;
    std::uint32_t failures;
    std::uint32_t error;
    std::size_t expectedAttempts;
    int expectedResult;
    bool expectEvent;
};

class WriteRetryTest : public WriteTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteRetryTest, AttemptsResultAndEvent) {
    const WriteCase& c = GetParam();
    w().faults(id).writeFailures = c.failures;
    w().faults(id).writeError = c.error;

    TransferOutcome out{};
    const std::int32_t result = writeReport(link, ctx, packet, &out);
    EXPECT_EQ(result != 0, c.expectedResult != 0);
    EXPECT_EQ(out, c.expectedResult ? TransferOutcome::Done : TransferOutcome::Failed);

    const auto attempts = writeDetails();
    ASSERT_EQ(attempts.size(), c.expectedAttempts);
    std::uint8_t expected[kReportSize] = {0};
    std::memcpy(expected + 1, packet, kPacketBytes);
    for (const auto& a : attempts) EXPECT_EQ(a, sim::hex(expected, kReportSize)) << "every attempt sends the same 65 bytes";

    if (c.expectEvent) {
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, LinkEventKind::WriteFailed);
        EXPECT_EQ(events[0].errorCode, c.error);
        EXPECT_FALSE(events[0].timedOut);
        EXPECT_TRUE(device->received.empty());
    } else {
        EXPECT_TRUE(events.empty());
        ASSERT_EQ(device->received.size(), 1u);
        EXPECT_EQ(sim::hex(device->received[0].data(), kReportSize), sim::hex(expected, kReportSize));
    }
    closeLink(link, ctx);
}

INSTANTIATE_TEST_SUITE_P(Link, WriteRetryTest,
                         ::testing::Values(WriteCase{"FirstAttemptSucceeds", 0, 31, 1, 1, false},
                                           WriteCase{"FiftyFailuresThenSuccess", 50, 31, 51, 1, false},
                                           WriteCase{"AllFiftyOneFail", 51, 31, 51, 0, true},
                                           WriteCase{"FailingForeverStopsAt51", 1000, 1167, 51, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WriteTest, WriteHandleThatDidNotOpenFailsAllAttempts) {
    closeLink(link, ctx);
    w().reset();
    w().faults(w().attachBootloader(nullptr)).failingOpens = {1};
    ASSERT_EQ(openAndFind(), 1);
    EXPECT_EQ(link.writeHandle, invalidHandle());
    EXPECT_EQ(writeReport(link, ctx, packet), 0);
    EXPECT_EQ(writeDetails().size(), 51u);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].errorCode, kErrorInvalidHandle);
    closeLink(link, ctx);
    EXPECT_EQ(w().openHandleCount(), 0u);
}

TEST_F(WriteTest, HungAttemptEndsTheWriteAtOnceWithTheTimeoutCode) {
    w().faults(id).writeHangs = true;
    TransferOutcome out{};
    const std::uint64_t start = w().now();
    EXPECT_EQ(writeReport(link, ctx, packet, &out), 0);
    EXPECT_EQ(out, TransferOutcome::TimedOut);
    EXPECT_EQ(writeDetails().size(), 1u) << "a hung attempt is not retried";
    EXPECT_EQ(w().now() - start, kWriteAttemptTimeoutMs);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].timedOut);
    EXPECT_EQ(events[0].errorCode, kErrorTimeout);
    closeLink(link, ctx);
}

TEST_F(WriteTest, ClosedLinkWritesNothing) {
    closeLink(link, ctx);
    const std::size_t before = w().calls.size();
    TransferOutcome out = TransferOutcome::Done;
    EXPECT_EQ(writeReport(link, ctx, packet, &out), 0);
    EXPECT_EQ(readReport(link, ctx, packet, &out), 0u);
    EXPECT_EQ(out, TransferOutcome::NoDevice);
    EXPECT_EQ(w().calls.size(), before);
    EXPECT_TRUE(events.empty());
}

// ---------------------------------------------------------------------------
// Reading.

TEST_F(WriteTest, ReadCopiesBytesOneTo64WhateverTheReportId) {
    sim::Report report{};
    report[0] = 0x7E;
    for (int i = 1; i < 65; ++i) report[i] = static_cast<std::uint8_t>(0xFF - i);
    w().sendRawInput(id, report);
    TransferOutcome out{};
    EXPECT_EQ(readReport(link, ctx, packet, &out), 65u);
    EXPECT_EQ(out, TransferOutcome::Done);
    EXPECT_EQ(std::memcmp(packet, report.data() + 1, kPacketBytes), 0);
    closeLink(link, ctx);
}

// Each open handle keeps its own input, at most 32 reports as Windows' HID
// driver does, the oldest lost first: the write handle, never read, holds no
// more however many replies a long flash brings.
TEST_F(WriteTest, EachHandleHoldsTheLatest32InputReports) {
    for (int i = 0; i < 100; ++i) {
        sim::Packet64 data{};
        data[0] = static_cast<std::uint8_t>(i);
        w().sendInput(id, data);
    }
    w().advance(1);
    EXPECT_EQ(w().pendingInput(id), 2 * sim::kInputBuffers) << "the read and the write handle";
    for (std::size_t i = 100 - sim::kInputBuffers; i < 100; ++i) {
        ASSERT_EQ(readReport(link, ctx, packet), 65u);
        EXPECT_EQ(packet[0], i);
    }
    EXPECT_EQ(w().pendingInput(id), sim::kInputBuffers) << "the write handle's, never read";
    closeLink(link, ctx);
    EXPECT_EQ(w().pendingInput(id), 0u);
}

TEST_F(WriteTest, FailedReadLeavesThePacketAndReportsOnce) {
    w().faults(id).readFailures = 1;
    std::memset(packet, 0x5A, sizeof packet);
    TransferOutcome out{};
    EXPECT_EQ(readReport(link, ctx, packet, &out), 0u);
    EXPECT_EQ(out, TransferOutcome::Failed);
    for (auto b : packet) ASSERT_EQ(b, 0x5A);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, LinkEventKind::ReadFailed);
    EXPECT_FALSE(events[0].timedOut);
    closeLink(link, ctx);
}

TEST_F(WriteTest, SilentDeviceCostsOneBoundedWaitAndLeavesNothingOpen) {
    std::memset(packet, 0, sizeof packet);
    const std::uint64_t start = w().now();
    EXPECT_NE(writeReport(link, ctx, packet), 0);
    TransferOutcome out{};
    EXPECT_EQ(readReport(link, ctx, packet, &out), 0u);
    EXPECT_EQ(out, TransferOutcome::TimedOut);
    EXPECT_EQ(w().now() - start, kReadTimeoutMs);
    EXPECT_EQ(w().count("ReadFile"), 1u);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].timedOut);
    closeLink(link, ctx);
    EXPECT_EQ(w().openHandleCount(), 0u);
}

TEST_F(WriteTest, LateReplyWithinTheLimitIsDelivered) {
    sim::ScriptedDevice::Reply reply;
    reply.data[0] = 0x01;
    reply.data[1] = 0x02;
    reply.delayMs = 9'999;
    device->replies.push_back(reply);
    ASSERT_NE(writeReport(link, ctx, packet), 0);
    std::uint8_t in[kPacketBytes] = {};
    EXPECT_EQ(readReport(link, ctx, in), 65u);
    EXPECT_EQ(in[1], 0x02);
    EXPECT_EQ(w().now(), 9'999u) << "the wait ends when the report arrives";
    closeLink(link, ctx);
}

TEST_F(WriteTest, ReplyOneMillisecondTooLateIsATimeout) {
    sim::ScriptedDevice::Reply reply;
    reply.delayMs = kReadTimeoutMs + 1;
    device->replies.push_back(reply);
    ASSERT_NE(writeReport(link, ctx, packet), 0);
    TransferOutcome out{};
    EXPECT_EQ(readReport(link, ctx, packet, &out), 0u);
    EXPECT_EQ(out, TransferOutcome::TimedOut);
    closeLink(link, ctx);
    EXPECT_EQ(w().pendingInput(id), 0u) << "the late report died with the handles";
}

TEST_F(WriteTest, DeviceUnpluggedDuringTheWaitEndsTheRead) {
    w().scheduleAfter(250, [this](sim::World& world) { world.detach(id); });
    TransferOutcome out{};
    EXPECT_EQ(readReport(link, ctx, packet, &out), 0u);
    EXPECT_EQ(out, TransferOutcome::Failed);
    EXPECT_EQ(w().now(), 250u);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].errorCode, kErrorDeviceNotConnected);
    closeLink(link, ctx);
    EXPECT_EQ(w().openHandleCount(), 0u);
}

TEST_F(WriteTest, EachHandleHasItsOwnQueue) {
    // A report that arrived before the handles were opened is not seen.
    closeLink(link, ctx);
    w().sendInput(id, sim::Packet64{0x01});
    ASSERT_EQ(openAndFind(), 1);
    TransferOutcome out{};
    EXPECT_EQ(readReport(link, ctx, packet, 5, &out), 0u);
    EXPECT_EQ(out, TransferOutcome::TimedOut);
    closeLink(link, ctx);
}

}  // namespace
}  // namespace vellix::testing
