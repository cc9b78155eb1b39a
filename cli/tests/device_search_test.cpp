// searchDevices: every interface reading 04D8:003C is counted, in the order
// findDevice meets them, and nothing is left open.
#include <gtest/gtest.h>

#include <string>

#include "device/device_search.h"
#include "tests/sim_fixture.h"

namespace vellix::testing {
namespace {

class DeviceSearchTest : public SimWorldTest {
protected:
    // The counts are read before the base class's TearDown runs, so they tell what the search
    // itself left open.
    void TearDown() override {
        EXPECT_EQ(w().openHandleCount(), 0u);
        EXPECT_EQ(w().openSetCount(), 0u);
        SimWorldTest::TearDown();
    }

    // capacity may be at most 4, the length of found: the search is given a pointer and this
    // number.
    DeviceSearch search(std::uint32_t capacity) { return searchDevices(context(), found, capacity); }

    ListedDevice found[4]{};
};

// The mouse differs in both IDs and "same-vendor" in the product ID alone, so 3 of the 5
// interfaces match. Only boot-b is given a version, which shows that a listed entry's fields come
// from the same interface as its path.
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

// None of the three yields its IDs, so none matches. The first does not open, but its path carries
// 04D8 and 003C and it counts as unopenable. The second does not open either, yet its path names
// another device. The third fails at its attributes, and its path names no IDs at all.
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

// The attached interface would match, so the zeros come from the missing library and not from an
// empty world.
TEST_F(DeviceSearchTest, WithoutHidSupportFindsNothing) {
    w().attach(hidInterface(kVendorId, kProductId, "boot"));
    w().system.hidLibraryMissing = true;
    const DeviceSearch r = search(4);
    EXPECT_EQ(r.interfaces, 0u);
    EXPECT_EQ(r.matching, 0u);
}

// The report is emptied before the IDs are compared, so a search that asked about another device
// would not get the 2, 2 and 13 the test expects.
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

    // Changing this copy leaves the shared backend as it was. ctx keeps only a pointer to it, so
    // ops has to outlive the search.
    PlatformOps ops = simulatedPlatform();
    ops.diagnosePresence = &reportTwoLocked;
    LinkContext ctx = context();
    ctx.ops = &ops;
    const DeviceSearch r = searchDevices(ctx, found, 4);
    EXPECT_NE(r.presenceKnown, 0);
    EXPECT_EQ(r.presence.present, 2u);
    EXPECT_EQ(r.presence.inaccessible, 2u);
    EXPECT_EQ(r.presence.firstError, 13u);
}

}  // namespace
}  // namespace vellix::testing
