// libvellix.so through a real kernel: run inside the QEMU guest (run-guest.sh),
// where the simulated bootloader is a uhid device behind a real /dev/hidrawN.
// Every export below goes through hidraw, hid-generic and uhid. Kept here:
// what only uhid shows (the host's write whole, ID byte included), four
// devices at once, and the whole image call by call, which costs 2 ms a call
// here and some 60 ms over USB; the rest runs over the USB gadget
// (gadget_test.cpp).
#include <dirent.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cli/flasher.h"
#include "sim/bootloader.h"
#include "tests/guest/command_cases.h"
#include "tests/linux/open_descriptors.h"
#include "tests/guest/uhid_bootloader.h"
#include "vellix/vellix.h"

namespace {

using vellix::guest::expectEachCommandCase;
using vellix::guest::padded;
using vellix::guest::UhidBootloader;
using vellix::testing::openDescriptors;
using Bytes = std::vector<std::uint8_t>;

std::string dataPath(const char* name) {
    const char* dir = std::getenv("VELLIX_GUEST_DATA");
    return std::string(dir ? dir : VELLIX_TEST_DATA) + "/" + name;
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(GuestKernel, EachCommandReachesTheDeviceAsItsGoldenReportAndItsReplyComesBack) {
    UhidBootloader device;
    // uhid hands over the host's write whole: its ID byte 0 in front.
    expectEachCommandCase(device, 65, 1);
}

TEST(GuestKernel, AnImageIsFlashedRecordByRecordAndReadsBackFromTheFlash) {
    const Bytes image = readFile(dataPath("image.bin"));
    std::ifstream hex(dataPath("image_segment.hex"));
    ASSERT_EQ(image.size(), 0x5000u);
    ASSERT_TRUE(hex.good());

    UhidBootloader device;
    const std::size_t before = openDescriptors();
    ASSERT_EQ(DLL_IsDeviceConnected(), 1);
    ASSERT_EQ(DLL_EraseFlash(), 1);
    std::size_t records = 0;
    for (std::string line; std::getline(hex, line); ++records) ASSERT_EQ(DLL_FlashHexRecord(line.c_str()), 1) << line;
    EXPECT_EQ(device.flash(0xE000, image.size()), image);
    EXPECT_EQ(device.flash(0xE000 + image.size(), 16), Bytes(16, 0xFF)) << "nothing written past the image";
    EXPECT_TRUE(device.state().endOfFileSeen);
    EXPECT_TRUE(device.state().violations.empty());
    EXPECT_EQ(openDescriptors(), before) << "a call left a descriptor open";
    std::printf("flashed %zu records through the kernel\n", records);

    DLL_JumpToApplication();
    ASSERT_TRUE(device.waitGone()) << "the device did not leave after the jump";
    EXPECT_EQ(device.received().back(), padded({0x01, 0x05, 0xA5, 0x50, 0x04}, 65, 1));
    EXPECT_TRUE(device.state().jumped);
    EXPECT_EQ(DLL_IsDeviceConnected(), 0);
}

// `vellix flash --all` over hidraw: four devices at once, each on its own
// link and thread, each image read back from its flash.
TEST(GuestKernel, FlashAllFlashesFourDevicesAtOnce) {
    const Bytes image = readFile(dataPath("image.bin"));
    ASSERT_EQ(image.size(), 0x5000u);
    std::vector<std::unique_ptr<UhidBootloader>> devices;
    for (int i = 0; i < 4; ++i) devices.push_back(std::make_unique<UhidBootloader>());
    const std::string hex = dataPath("image_segment.hex");
    const char* argv[] = {"vellix", "flash", "--all", hex.c_str()};
    EXPECT_EQ(vellix::cli::runFlasher(4, argv), 0);
    for (auto& d : devices) {
        EXPECT_EQ(d->flash(0xE000, image.size()), image) << d->node();
        EXPECT_TRUE(d->state().endOfFileSeen) << d->node();
        EXPECT_TRUE(d->state().violations.empty()) << d->node();
    }
}

}  // namespace
