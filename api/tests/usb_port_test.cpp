// The USB port of a hidraw node, over fake sysfs trees laid out as the
// kernel lays them out: class/hidraw/hidrawN links into devices/, whose
// device link leads to the HID device, under its USB interface, under the
// USB device named by its port.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "api/usb_port_linux.h"

namespace vellix::api {
namespace {

namespace fs = std::filesystem;

class FakeSysfs : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/vellix-port-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        root_ = folder;
        sysfs_ = (root_ / "sys").string();
        dev_ = (root_ / "dev").string();
        fs::create_directories(root_ / "sys" / "class" / "hidraw");
        fs::create_directories(root_ / "dev");
        roots_ = hidraw::Roots{sysfs_.c_str(), dev_.c_str()};
    }
    void TearDown() override { fs::remove_all(root_); }

    // A hidraw node under the device at `parent` (relative to sys/devices).
    void node(unsigned int n, const std::string& parent) {
        const std::string hid = "0003:04D8:003C.000" + std::to_string(n);
        const fs::path deviceDir = root_ / "sys" / "devices" / parent / hid;
        const fs::path nodeDir = deviceDir / "hidraw" / ("hidraw" + std::to_string(n));
        fs::create_directories(nodeDir);
        fs::create_directory_symlink(fs::path("../../../") / hid, nodeDir / "device");
        fs::create_directory_symlink(fs::path("../../devices") / parent / hid / "hidraw" / ("hidraw" + std::to_string(n)),
                                     root_ / "sys" / "class" / "hidraw" / ("hidraw" + std::to_string(n)));
    }
    std::string devPath(const std::string& name) const { return dev_ + "/" + name; }

    fs::path root_;
    std::string sysfs_, dev_;
    hidraw::Roots roots_{};
};

TEST_F(FakeSysfs, TheUsbDeviceAboveTheNodeNamesThePort) {
    node(0, "pci0000:00/0000:00:14.0/usb1/1-2/1-2.3/1-2.3:1.0");
    node(1, "pci0000:00/0000:00:14.0/usb3/3-1/3-1:1.1");
    node(2, "virtual/misc/uhid");  // not on USB
    EXPECT_EQ(usbPortOf(roots_, devPath("hidraw0")), "1-2.3");
    EXPECT_EQ(usbPortOf(roots_, devPath("hidraw1")), "3-1");
    EXPECT_EQ(usbPortOf(roots_, devPath("hidraw2")), "");
}

TEST_F(FakeSysfs, APathThatIsNoNodeOfThisTreeHasNoPort) {
    node(0, "pci0000:00/usb1/1-4/1-4:1.0");
    EXPECT_EQ(usbPortOf(roots_, devPath("hidraw0")), "1-4");
    for (const std::string& path : {devPath("hidraw00"), devPath("hidraw7"), devPath("hidraw0/x"),
                                    std::string("/elsewhere/hidraw0"), devPath("hidraw"), std::string()})
        EXPECT_EQ(usbPortOf(roots_, path), "") << path;
}

TEST(UsbDeviceName, IsBusDashPortsAndNothingElse) {
    for (const char* yes : {"1-2", "1-2.3", "10-1.4.2", "3-1.1.1.1.1"}) EXPECT_TRUE(isUsbDeviceName(yes)) << yes;
    for (const char* no : {"usb1", "1-2.3:1.0", "1-", "-1", "1-2..3", "1-2.3.", "1.2-3", "1-2-3",
                           "0003:04D8:003C.0001", "", "1234-1", "a-1"})
        EXPECT_FALSE(isUsbDeviceName(no)) << no;
}

}  // namespace
}  // namespace vellix::api
