// A whole programming session through the exports against the strict
// simulated bootloader: erase, every record of a real HEX file (written by
// objcopy, not by us), version, jump; then the device's flash is compared
// with the binary the file was made from.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/bootloader.h"
#include "sim_fixture.h"
#include "vellix/vellix.h"

namespace vellix::testing {
namespace {

using ::vellix::testing::operator<<;  // table cases print as their names

std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);  // "\r" kept, as a host reads it
    return lines;
}

std::vector<std::uint8_t> readBinary(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct ImageCase {
    const char* name;
    const char* file;
    std::uint32_t flashBase;
    std::uint32_t imageAddress;
};

class EndToEnd : public SimWorldTest, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(EndToEnd, FlashedImageMatchesTheBinary) {
    const ImageCase& c = GetParam();
    sim::BootloaderConfig config;
    config.flashBase = c.flashBase;
    config.version = {3, 1, 4};
    auto boot = std::make_shared<sim::Bootloader>(config);
    const auto id = w().attachBootloader(boot);
    // An old application, so that the erase has something to do.
    std::fill(boot->state().flash.begin(), boot->state().flash.end(), 0x00);

    const auto lines = readLines(std::string(VELLIX_TEST_DATA) + "/" + c.file);
    const auto binary = readBinary(std::string(VELLIX_TEST_DATA) + "/image.bin");
    ASSERT_GT(lines.size(), 1000u);
    ASSERT_EQ(binary.size(), 0x5000u);

    ::testing::internal::CaptureStdout();
    ASSERT_EQ(DLL_IsDeviceConnected(), 1);
    ASSERT_EQ(DLL_EraseFlash(), 1);
    EXPECT_TRUE(boot->blank());
    for (std::size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(DLL_FlashHexRecord(lines[i].c_str()), 1) << lines[i];
    std::uint8_t version[3] = {};
    DLL_GetBootloaderVersion(version);
    DLL_JumpToApplication();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    EXPECT_EQ(std::vector<int>(version, version + 3), (std::vector<int>{3, 1, 4}));
    EXPECT_EQ(boot->read(c.imageAddress, binary.size()), binary);
    // Nothing outside the image was touched.
    const auto& flash = boot->state().flash;
    const std::size_t start = c.imageAddress - c.flashBase;
    for (std::size_t i = 0; i < flash.size(); ++i) {
        if (i < start || i >= start + binary.size()) {
            ASSERT_EQ(flash[i], 0xFF) << "offset " << i;
        }
    }
    EXPECT_TRUE(boot->state().violations.empty()) << boot->state().violations.front().detail;
    EXPECT_TRUE(boot->state().jumped);
    EXPECT_FALSE(w().present(id)) << "the device left its bootloader";
    EXPECT_EQ(DLL_IsDeviceConnected(), 0);
    EXPECT_EQ(w().openHandleCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Session, EndToEnd,
                         ::testing::Values(ImageCase{"LinearAddresses", "image_linear.hex", 0x00100000, 0x0010E000},
                                           ImageCase{"SegmentAddresses", "image_segment.hex", 0x00000000,
                                                     0x0000E000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimWorldTest, RecordRefusedByTheDeviceIsFalseAndLeavesFlashAlone) {
    auto boot = std::make_shared<sim::Bootloader>();
    w().attachBootloader(boot);
    EXPECT_EQ(DLL_FlashHexRecord(":0400000001020304F2"), 1);
    EXPECT_EQ(DLL_FlashHexRecord(":0400100001020304E3"), 0) << "wrong checksum";
    EXPECT_EQ(DLL_FlashHexRecord(":04FFF0000102030403"), 1) << "the last bytes below 64 KiB";
    EXPECT_EQ(boot->read(0x0000, 4), (std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(boot->read(0x0010, 4), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
}

}  // namespace
}  // namespace vellix::testing

namespace vellix::testing {
namespace {

TEST_F(SimWorldTest, DeviceVanishingMidFlashFailsTheRestAndLeavesNothingOpen) {
    auto boot = std::make_shared<sim::Bootloader>();
    const auto id = w().attachBootloader(boot);
    // Records reach the device at 1 ms virtual intervals (its reply delay);
    // it is pulled while the third record's reply is on its way.
    w().schedule(3, [id](sim::World& world) { world.detach(id); });
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(DLL_FlashHexRecord(":0400000001020304F2"), 1);
    EXPECT_EQ(DLL_FlashHexRecord(":0400100001020304E2"), 1);
    EXPECT_EQ(DLL_FlashHexRecord(":0400200001020304D2"), 0);
    EXPECT_EQ(DLL_FlashHexRecord(":0400300001020304C2"), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "USB read failed\n") << "the read in flight fails; then no device";
    EXPECT_EQ(boot->read(0x20, 4), (std::vector<std::uint8_t>{1, 2, 3, 4})) << "programmed, acknowledgement lost";
    EXPECT_EQ(boot->read(0x30, 4), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(w().openHandleCount(), 0u);
}

TEST_F(SimWorldTest, DeviceAppearingLaterIsFoundByTheNextCall) {
    w().schedule(500, [](sim::World& world) { world.attachBootloader(std::make_shared<sim::Bootloader>()); });
    EXPECT_EQ(DLL_IsDeviceConnected(), 0);
    w().advance(500);
    EXPECT_EQ(DLL_IsDeviceConnected(), 1);
}

}  // namespace
}  // namespace vellix::testing

namespace vellix::testing {
namespace {

// A host that runs for days: the system's call log, the reports kept per
// interface and the device's command log stay at their limits, keep the
// latest entries and still count every one.
TEST_F(SimWorldTest, ALongRunKeepsTheLatestOfEachLogAndCountsAll) {
    auto boot = std::make_shared<sim::Bootloader>();
    const auto id = w().attachBootloader(boot);
    const std::size_t commandLimit = sim::BootloaderConfig{}.logLimit;
    const std::size_t commands = commandLimit + 1'500;
    for (std::size_t i = 0; i < commands; ++i) {
        if (i % 2 == 0) {
            ASSERT_EQ(DLL_FlashHexRecord(":0400000001020304F2"), 1) << i;
        } else {
            std::uint8_t version[3] = {};
            DLL_GetBootloaderVersion(version);
            ASSERT_EQ(version[1], 2) << i;
        }
    }

    EXPECT_EQ(w().calls.size(), sim::kCallLogLimit);
    EXPECT_GT(w().calls.total(), commands * 10) << "every call of every export is counted";
    EXPECT_EQ(w().calls.back().op, "CloseHandle") << "the latest calls are the ones kept";
    EXPECT_EQ(w().writtenTo(id).size(), sim::kWrittenLogLimit);

    const auto& log = boot->state().log;
    EXPECT_EQ(log.size(), commandLimit);
    EXPECT_EQ(log.total(), commands);
    EXPECT_EQ(boot->state().acceptedCount, commands);
    ASSERT_TRUE(boot->lastCommand()->command.has_value());
    EXPECT_EQ(*boot->lastCommand()->command, sim::kBootGetVersion) << "the last command sent is the last kept";
    EXPECT_EQ(*log.front().command, sim::kBootFlashRecord) << "the oldest kept is the first past the limit";
}

}  // namespace
}  // namespace vellix::testing
