// searchDevices: every interface reading 04D8:003C is counted, in the order
// findDevice meets them, through the same calls as findDevice's search, and
// nothing is left open, also when the system throws inside any call.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "device/device_search.h"
#include "sim_fixture.h"

namespace vellix::testing {
namespace {

class DeviceSearchTest : public SimWorldTest {
protected:
    void TearDown() override {
        EXPECT_EQ(w().openHandleCount(), 0u);
        EXPECT_EQ(w().openSetCount(), 0u);
        SimWorldTest::TearDown();
    }

    DeviceSearch search(std::uint32_t capacity) { return searchDevices(context(), found, capacity); }

    ListedDevice found[4]{};
};

TEST_F(DeviceSearchTest, CountsEveryMatchInEnumerationOrderAndListsUpToCapacity) {
    w().attach(hidInterface(0x046D, 0xC077, "mouse"));
    w().attach(hidInterface(kVendorId, kProductId, "boot-a"));
    w().attach(hidInterface(kVendorId, 0x003D, "same-vendor"));
    auto b = hidInterface(kVendorId, kProductId, "boot-b");
    b.versionNumber = 0x0203;
    w().attach(b);
    w().attach(hidInterface(kVendorId, kProductId, "boot-c"));

    const DeviceSearch all = search(4);
    EXPECT_EQ(all.interfaces, 5u);
    EXPECT_EQ(all.matching, 3u);
    ASSERT_EQ(all.listed, 3u);
    EXPECT_EQ(std::u16string(found[0].path), u"boot-a");
    EXPECT_EQ(std::u16string(found[1].path), u"boot-b");
    EXPECT_EQ(found[1].versionNumber, 0x0203);
    EXPECT_EQ(std::u16string(found[2].path), u"boot-c");
    EXPECT_EQ(all.unopenable, 0u);

    // A short array still counts them all.
    const DeviceSearch few = search(1);
    EXPECT_EQ(few.matching, 3u);
    EXPECT_EQ(few.listed, 1u);
}

TEST_F(DeviceSearchTest, AnInterfaceThatDoesNotOpenIsUnopenableOnlyWhenItsPathNamesTheBootloader) {
    auto locked = hidInterface(kVendorId, kProductId, "\\\\?\\HID#VID_04D8&PID_003C#7&locked");
    locked.faults.failingOpens = {1};
    w().attach(locked);
    auto other = hidInterface(0x046D, 0xC077, "\\\\?\\hid#vid_046d&pid_c077#keyboard");
    other.faults.failingOpens = {1};
    w().attach(other);
    auto noAttributes = hidInterface(kVendorId, kProductId, "no-attributes");
    noAttributes.faults.attributesFail = true;
    w().attach(noAttributes);

    const DeviceSearch r = search(4);
    EXPECT_EQ(r.interfaces, 3u);
    EXPECT_EQ(r.matching, 0u);
    EXPECT_EQ(r.unopenable, 1u);
}

// A bootloader built with other IDs: the search and findDevice look for the
// identity of the context, and only the exports' context is 04D8:003C.
TEST_F(DeviceSearchTest, AnotherIdentityIsLookedForAsTheContextSays) {
    w().attach(hidInterface(kVendorId, kProductId, "boot"));
    w().attach(hidInterface(0x1234, 0xABCD, "own-ids"));
    auto locked = hidInterface(0x1234, 0xABCD, "\\\\?\\HID#VID_1234&PID_ABCD#2&locked");
    locked.faults.failingOpens = {1};
    w().attach(locked);

    LinkContext ctx = context();
    ctx.id = DeviceId{0x1234, 0xABCD};
    const DeviceSearch r = searchDevices(ctx, found, 4);
    EXPECT_EQ(r.matching, 1u);
    EXPECT_EQ(found[0].path, u"own-ids");
    EXPECT_EQ(r.unopenable, 1u) << "its path names vid_1234&pid_abcd";

    DeviceLink link;
    openLink(link, ctx);
    ASSERT_EQ(findDevice(link, ctx), 1);
    closeLink(link, ctx);
    EXPECT_EQ(search(4).matching, 1u) << "the default context: 04D8:003C only";
    EXPECT_EQ(found[0].path, u"boot");
}

TEST_F(DeviceSearchTest, ListsPathsWholeHoweverLong) {
    auto device = hidInterface(kVendorId, kProductId, "\\\\?\\hid#vid_04d8&pid_003c#");
    device.path += std::u16string(3000, u'x');
    const std::u16string path = device.path;
    w().attach(device);
    ASSERT_EQ(search(4).listed, 1u);
    EXPECT_EQ(found[0].path, path);
}

TEST_F(DeviceSearchTest, WithoutHidSupportFindsNothing) {
    w().attach(hidInterface(kVendorId, kProductId, "boot"));
    w().system.hidLibraryMissing = true;
    const DeviceSearch r = search(4);
    EXPECT_EQ(r.interfaces, 0u);
    EXPECT_EQ(r.matching, 0u);
}

std::int32_t reportTwoLocked(std::uint16_t vendorId, std::uint16_t productId, PresenceReport* report) {
    *report = PresenceReport{};
    if (vendorId != kVendorId || productId != kProductId) return 1;
    report->present = 2;
    report->inaccessible = 2;
    report->firstError = 13;
    return 1;
}

TEST_F(DeviceSearchTest, PassesOnTheBackendsOwnAccountWhereItHasOne) {
    EXPECT_EQ(search(4).presenceKnown, 0);  // the simulated backend has none

    Win32Calls ops = simulatedPlatform();
    ops.diagnosePresence = &reportTwoLocked;
    const Win32Backend backend{ops};
    LinkContext ctx = context();
    ctx.backend = &backend;
    const DeviceSearch r = searchDevices(ctx, found, 4);
    EXPECT_NE(r.presenceKnown, 0);
    EXPECT_EQ(r.presence.present, 2u);
    EXPECT_EQ(r.presence.inaccessible, 2u);
    EXPECT_EQ(r.presence.firstError, 13u);
}

std::vector<std::string> callLog() {
    std::vector<std::string> lines;
    for (const auto& c : sim::world().calls) lines.push_back(c.detail.empty() ? c.op : c.op + " " + c.detail);
    return lines;
}

// The walk is findDevice's, call for call, with one open per interface and
// every interface visited.
TEST_F(DeviceSearchTest, TheCallsOfFindDevicesWalkWithOneOpenPerInterface) {
    w().attach(hidInterface(0x046D, 0xC077, "mouse"));
    w().attach(hidInterface(kVendorId, kProductId, "boot"));
    ASSERT_EQ(search(4).matching, 1u);
    const char* open = "GENERIC_READ|GENERIC_WRITE, FILE_SHARE_READ|FILE_SHARE_WRITE, OPEN_EXISTING, FILE_FLAG_OVERLAPPED";
    const std::vector<std::string> expected = {
        "LoadLibrary HID.DLL",
        "GetProcAddress HidD_GetHidGuid",
        "GetProcAddress HidD_GetAttributes",
        "HidD_GetHidGuid",
        "SetupDiGetClassDevsW HID, 0x12 -> 0x70000000",
        "SetupDiEnumDeviceInterfaces 0x70000000, HID, 0",
        "SetupDiGetDeviceInterfaceDetailW 0x70000000, size query",
        "SetupDiGetDeviceInterfaceDetailW 0x70000000, fill 16 bytes",
        std::string("CreateFileW mouse, ") + open + " -> 0x1000",
        "HidD_GetAttributes 0x1000",
        "CloseHandle 0x1000",
        "SetupDiEnumDeviceInterfaces 0x70000000, HID, 1",
        "SetupDiGetDeviceInterfaceDetailW 0x70000000, size query",
        "SetupDiGetDeviceInterfaceDetailW 0x70000000, fill 14 bytes",
        std::string("CreateFileW boot, ") + open + " -> 0x1004",
        "HidD_GetAttributes 0x1004",
        "CloseHandle 0x1004",
        "SetupDiEnumDeviceInterfaces 0x70000000, HID, 2",
        "SetupDiDestroyDeviceInfoList 0x70000000",
    };
    EXPECT_EQ(callLog(), expected);
}

// A system that throws inside any one call of the search: the exception
// comes out, and nothing is left open.
TEST_F(DeviceSearchTest, ASystemThatThrowsAtAnyCallLeavesNothingOpen) {
    throwAtEveryCall(
        [this] {
            w().attach(hidInterface(0x046D, 0xC077, "mouse"));
            w().attach(hidInterface(kVendorId, kProductId, "boot"));
        },
        [this](bool throwing) {
            if (throwing) {
                EXPECT_THROW(search(4), std::runtime_error);
            } else {
                EXPECT_EQ(search(4).matching, 1u);
            }
        });
}

}  // namespace
}  // namespace vellix::testing
