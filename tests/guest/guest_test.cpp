// libvellix.so through a real kernel: run inside the QEMU guest (run-guest.sh),
// where the simulated bootloader is a uhid device behind a real /dev/hidrawN.
// Every export below goes through hidraw, hid-generic and uhid.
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
#include "tests/linux/open_descriptors.h"
#include "tests/guest/uhid_bootloader.h"
#include "vellix/vellix.h"

namespace {

using vellix::guest::UhidBootloader;
using Bytes = std::vector<std::uint8_t>;

std::string dataPath(const char* name) {
    const char* dir = std::getenv("VELLIX_GUEST_DATA");
    return std::string(dir ? dir : VELLIX_TEST_DATA) + "/" + name;
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using vellix::testing::openDescriptors;

// The report the device sees: ID 0, the frame, zeros to 65 bytes.
Bytes golden(std::initializer_list<std::uint8_t> frame) {
    Bytes report(65, 0);
    std::copy(frame.begin(), frame.end(), report.begin() + 1);
    return report;
}

TEST(GuestKernel, EachCommandReachesTheDeviceAsItsGoldenReportAndItsReplyComesBack) {
    struct Case {
        const char* name;
        unsigned (*call)();
        Bytes request;
        unsigned result;
    };
    const Case cases[] = {
        {"erase", [] { return unsigned{DLL_EraseFlash()}; }, golden({0x01, 0x02, 0x42, 0x20, 0x04}), 1},
        {"record", [] { return unsigned{DLL_FlashHexRecord(":020000040000FA")}; },
         golden({0x01, 0x03, 0x02, 0x00, 0x00, 0x10, 0x04, 0x00, 0x00, 0xFA, 0x32, 0x2C, 0x04}), 1},
        {"version", [] {
             unsigned char v[3] = {0xEE, 0xEE, 0xEE};
             DLL_GetBootloaderVersion(v);
             return unsigned(v[0] << 16 | v[1] << 8 | v[2]);
         },
         golden({0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04}), 0x010200},  // the code 01 is SOH: escaped
        {"refused record (bad checksum)", [] { return unsigned{DLL_FlashHexRecord(":020000040000FB")}; },
         golden({0x01, 0x03, 0x02, 0x00, 0x00, 0x10, 0x04, 0x00, 0x00, 0xFB, 0x13, 0x3C, 0x04}), 0},
    };
    UhidBootloader device;
    std::size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.result);
        ASSERT_TRUE(device.waitReceived(++seen));
        EXPECT_EQ(device.received().back(), c.request) << "the report as the device received it";
    }
    EXPECT_EQ(device.received().size(), seen) << "one report per call";
    EXPECT_TRUE(device.state().violations.empty());
}

TEST(GuestKernel, VersionRowsComeBackByteForByte) {
    struct Case {
        std::vector<std::uint8_t> version;
        std::uint8_t expected[3];
    };
    for (const Case& c : {Case{{1, 2}, {1, 2, 0}}, Case{{3, 7, 9}, {3, 7, 9}},
                          Case{{0x10, 0x04, 0x01}, {0x10, 0x04, 0x01}}}) {  // bytes the reply must escape
        vellix::sim::BootloaderConfig config;
        config.version = c.version;
        UhidBootloader device(config);
        unsigned char v[3] = {0xEE, 0xEE, 0xEE};
        DLL_GetBootloaderVersion(v);
        EXPECT_EQ(Bytes(v, v + 3), Bytes(c.expected, c.expected + 3));
    }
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
    EXPECT_EQ(device.received().back(), golden({0x01, 0x05, 0xA5, 0x50, 0x04}));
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

TEST(GuestKernel, WithoutTheDeviceEveryExportFailsAtOnce) {
    { UhidBootloader gone; }  // was there, and left
    EXPECT_EQ(DLL_IsDeviceConnected(), 0);
    EXPECT_EQ(DLL_EraseFlash(), 0);
    EXPECT_EQ(DLL_FlashHexRecord(":020000040000FA"), 0);
    unsigned char v[3] = {0xEE, 0xEE, 0xEE};
    DLL_GetBootloaderVersion(v);
    EXPECT_EQ(Bytes(v, v + 3), Bytes(3, 0));
    DLL_JumpToApplication();
}

}  // namespace
