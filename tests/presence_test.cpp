// DLL_IsDeviceConnected in its call frame, over the simulated world.
#include <gtest/gtest.h>

#include <functional>

#include "sim_fixture.h"
#include "exports/call_guard.h"
#include "vellix/vellix.h"

namespace vellix::testing {
namespace {

using ::vellix::testing::operator<<;  // table cases print as their names

using PresenceTest = SimWorldTest;

struct PresenceCase {
    const char* name;
    std::function<void(sim::World&)> arrange;
    int expected;
};

class PresenceTable : public PresenceTest, public ::testing::WithParamInterface<PresenceCase> {};

TEST_P(PresenceTable, AnswersSendsNothingPrintsNothingLeavesNothingOpen) {
    GetParam().arrange(w());
    ::testing::internal::CaptureStdout();
    const vellix_bool result = DLL_IsDeviceConnected();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(result, GetParam().expected);
    EXPECT_EQ(w().count("WriteFile"), 0u);
    EXPECT_EQ(w().count("ReadFile"), 0u);
    EXPECT_EQ(w().openHandleCount(), 0u);
    EXPECT_EQ(w().openSetCount(), 0u);
}

sim::InterfaceId addDevice(sim::World& w) { return w.attachBootloader(std::make_shared<sim::ScriptedDevice>()); }

INSTANTIATE_TEST_SUITE_P(
    Presence, PresenceTable,
    ::testing::Values(
        PresenceCase{"NoDevice", [](sim::World&) {}, 0},
        PresenceCase{"Device", [](sim::World& w) { addDevice(w); }, 1},
        PresenceCase{"DeviceBehindOthers",
                     [](sim::World& w) {
                         w.attach(hidInterface(0x046D, 0xC077, "mouse"));
                         addDevice(w);
                     },
                     1},
        PresenceCase{"HidMissing",
                     [](sim::World& w) {
                         addDevice(w);
                         w.system.hidLibraryMissing = true;
                     },
                     0},
        PresenceCase{"GetAttributesMissing",
                     [](sim::World& w) {
                         addDevice(w);
                         w.system.getAttributesMissing = true;
                     },
                     0},
        PresenceCase{"SetNotBuilt",
                     [](sim::World& w) {
                         addDevice(w);
                         w.system.classDevsFails = true;
                     },
                     0},
        PresenceCase{"AttributesUnreadable", [](sim::World& w) { w.faults(addDevice(w)).attributesFail = true; }, 0},
        PresenceCase{"WriteHandleDoesNotOpen", [](sim::World& w) { w.faults(addDevice(w)).failingOpens = {1}; }, 1},
        PresenceCase{"Unplugged", [](sim::World& w) { w.detach(addDevice(w)); }, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PresenceTest, SameAnswerEveryTimeAndNothingAccumulates) {
    addDevice(w());
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(DLL_IsDeviceConnected(), 1);
        ASSERT_EQ(w().openHandleCount(), 0u);
    }
    EXPECT_EQ(w().count("LoadLibrary"), 50u) << "nothing is cached between calls";
    EXPECT_EQ(w().count("SetupDiGetClassDevsW"), 50u);
}

TEST_F(PresenceTest, FollowsTheDeviceAcrossCalls) {
    const auto id = addDevice(w());
    EXPECT_EQ(DLL_IsDeviceConnected(), 1);
    w().detach(id);
    EXPECT_EQ(DLL_IsDeviceConnected(), 0);
    addDevice(w());
    EXPECT_EQ(DLL_IsDeviceConnected(), 1);
}

TEST_F(PresenceTest, BooleanIsAFull32BitZeroOrOne) {
    // Hosts that wrongly read a 32-bit BOOL must still get 0 or 1.
    using AsInt = std::uint32_t (*)();
    const auto asInt = reinterpret_cast<AsInt>(reinterpret_cast<void (*)()>(&DLL_IsDeviceConnected));
    EXPECT_EQ(asInt(), 0u);
    addDevice(w());
    EXPECT_EQ(asInt(), 1u);
}

}  // namespace
}  // namespace vellix::testing

// The exports' context turns the link's two failure events into the exact
// lines hosts see on standard output.
namespace vellix::testing {
namespace {

using ::vellix::testing::operator<<;

struct MessageCase {
    const char* name;
    std::function<void(sim::InterfaceFaults&)> inject;
    bool read;  // the failing transfer is the read
    const char* expected;
};

class ExportMessages : public SimWorldTest, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(ExportMessages, ExactLineOnStandardOutput) {
    const MessageCase& c = GetParam();
    c.inject(w().faults(w().attachBootloader(std::make_shared<sim::ScriptedDevice>())));
    const LinkContext ctx = exportContext();
    DeviceLink link;
    openLink(link, ctx);
    ASSERT_EQ(findDevice(link, ctx), 1);
    std::uint8_t packet[kPacketBytes] = {};
    ::testing::internal::CaptureStdout();
    if (c.read)
        readReport(link, ctx, packet);
    else
        writeReport(link, ctx, packet);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.expected);
    closeLink(link, ctx);
}

INSTANTIATE_TEST_SUITE_P(
    Frame, ExportMessages,
    ::testing::Values(
        MessageCase{"WriteFails51Times",
                    [](auto& f) {
                        f.writeFailures = 51;
                        f.writeError = 31;
                    },
                    false, "WriteFile: failed to write to USB device - error=31\n"},
        MessageCase{"WriteUnplugged",
                    [](auto& f) {
                        f.writeFailures = 99;
                        f.writeError = 1167;
                    },
                    false, "WriteFile: failed to write to USB device - error=1167\n"},
        // Each attempt fails with a code of its own: the message carries the last one's.
        MessageCase{"EachAttemptItsOwnCode",
                    [](auto& f) {
                        f.writeFailures = kWriteAttempts;
                        for (std::uint32_t i = 0; i < kWriteAttempts; ++i) f.writeErrors.push_back(1000 + i);
                    },
                    false, "WriteFile: failed to write to USB device - error=1050\n"},
        MessageCase{"WriteHangs", [](auto& f) { f.writeHangs = true; }, false,
                    "WriteFile: failed to write to USB device - error=1460\n"},
        MessageCase{"WriteRecovers", [](auto& f) { f.writeFailures = 50; }, false, ""},
        MessageCase{"ReadFails", [](auto& f) { f.readFailures = 1; }, true, "USB read failed\n"},
        MessageCase{"ReadTimesOut", [](auto&) {}, true, "USB read failed\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vellix::testing
