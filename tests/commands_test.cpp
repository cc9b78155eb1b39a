// The four command exports in their call frame, against a scripted device
// whose replies the tests choose byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>

#include "sim_fixture.h"
#include "vellix/vellix.h"

namespace vellix::testing {
namespace {

using ::vellix::testing::operator<<;  // table cases print as their names

sim::Packet64 bytes(std::initializer_list<int> list, int fill = 0) {
    sim::Packet64 p;
    p.fill(static_cast<std::uint8_t>(fill));
    std::size_t i = 0;
    for (int b : list) p[i++] = static_cast<std::uint8_t>(b);
    return p;
}

// The 65-byte report a frame goes out as: ID 0, the frame, zeros.
std::string report(std::initializer_list<int> frame) {
    sim::Report r{};
    std::size_t i = 1;
    for (int b : frame) r[i++] = static_cast<std::uint8_t>(b);
    return sim::hex(r.data(), r.size());
}

class CommandTest : public SimWorldTest {
protected:
    void SetUp() override {
        SimWorldTest::SetUp();
        device = std::make_shared<sim::ScriptedDevice>();
        id = w().attachBootloader(device);
    }
    void TearDown() override {
        EXPECT_EQ(w().openHandleCount(), 0u) << "every export closes what it opened";
        EXPECT_EQ(w().openSetCount(), 0u);
        SimWorldTest::TearDown();
    }
    void replyWith(const sim::Packet64& p, std::uint64_t delayMs = 0) { device->replies.push_back({p, delayMs}); }
    std::vector<std::string> sent() const {
        std::vector<std::string> out;
        for (const auto& r : w().writtenTo(id)) out.push_back(sim::hex(r.data(), r.size()));
        return out;
    }

    std::shared_ptr<sim::ScriptedDevice> device;
    sim::InterfaceId id = 0;
};

// ---------------------------------------------------------------------------
// What goes out, and how many replies are read.

TEST_F(CommandTest, EachExportSendsOneGoldenReport) {
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string expected;
        std::size_t reads;
    };
    std::uint8_t v[3];
    const Case cases[] = {
        {"erase", [] { DLL_EraseFlash(); }, report({0x01, 0x02, 0x42, 0x20, 0x04}), 1},
        {"jump", [] { DLL_JumpToApplication(); }, report({0x01, 0x05, 0xA5, 0x50, 0x04}), 0},
        {"version", [&v] { DLL_GetBootloaderVersion(v); }, report({0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04}), 1},
        {"record", [] { DLL_FlashHexRecord(":020000040000FA"); },
         report({0x01, 0x03, 0x02, 0x00, 0x00, 0x10, 0x04, 0x00, 0x00, 0xFA, 0x32, 0x2C, 0x04}), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w().reset();
        id = w().attachBootloader(device);
        device->replies.clear();
        ::testing::internal::CaptureStdout();
        c.call();
        const std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(sent().size(), 1u);
        EXPECT_EQ(sent()[0], c.expected);
        EXPECT_EQ(w().count("ReadFile"), c.reads);
        EXPECT_EQ(out, c.reads ? "USB read failed\n" : "") << "the silent device times out";
        EXPECT_EQ(w().openHandleCount(), 0u);
    }
}

TEST_F(CommandTest, NoDeviceSendsNothingPrintsNothing) {
    w().detach(id);
    std::uint8_t v[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(DLL_EraseFlash(), 0);
    EXPECT_EQ(DLL_FlashHexRecord(":00000001FF"), 0);
    EXPECT_EQ(DLL_FlashHexRecord(":0"), 0) << "not even a half pair is looked at without a device";
    DLL_JumpToApplication();
    DLL_GetBootloaderVersion(v);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(w().count("WriteFile"), 0u);
    EXPECT_EQ(w().count("ReadFile"), 0u);
    EXPECT_EQ(std::vector<int>(v, v + 4), (std::vector<int>{0, 0, 0, 0xEE}));
}

TEST_F(CommandTest, HidMissingBehavesAsNoDevice) {
    w().system.hidLibraryMissing = true;
    std::uint8_t v[3] = {9, 9, 9};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(DLL_IsDeviceConnected(), 0);
    EXPECT_EQ(DLL_EraseFlash(), 0);
    EXPECT_EQ(DLL_FlashHexRecord(":00000001FF"), 0);
    DLL_JumpToApplication();
    DLL_GetBootloaderVersion(v);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(w().count("SetupDiGetClassDevsW"), 0u);
    EXPECT_EQ(std::vector<int>(v, v + 3), (std::vector<int>{0, 0, 0}));
}

// ---------------------------------------------------------------------------
// How replies are judged.

struct AcceptCase {
    const char* name;
    sim::Packet64 reply;
    int expected;
};

class EraseReplies : public CommandTest, public ::testing::WithParamInterface<AcceptCase> {};

TEST_P(EraseReplies, Judged) {
    replyWith(GetParam().reply);
    EXPECT_EQ(DLL_EraseFlash(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Commands, EraseReplies,
                         ::testing::Values(AcceptCase{"Ack", bytes({0x01, 0x02, 0x42, 0x20, 0x04}), 1},
                                           AcceptCase{"EchoThenAnything", bytes({0x01, 0x02}, 0x77), 1},
                                           AcceptCase{"WrongCrcStillAccepted", bytes({0x01, 0x02, 0, 0, 0x04}), 1},
                                           AcceptCase{"LeadingDle", bytes({0x10, 0x01, 0x02}), 1},
                                           AcceptCase{"DleBeforeEcho", bytes({0x01, 0x10, 0x02}), 1},
                                           AcceptCase{"OtherEcho", bytes({0x01, 0x03, 0x63, 0x30, 0x04}), 0},
                                           AcceptCase{"NoSoh", bytes({0x02, 0x02, 0x42, 0x20, 0x04}), 0},
                                           AcceptCase{"AllZero", bytes({}), 0}),
                         [](const auto& info) { return std::string(info.param.name); });

class RecordReplies : public CommandTest, public ::testing::WithParamInterface<AcceptCase> {};

TEST_P(RecordReplies, Judged) {
    replyWith(GetParam().reply);
    EXPECT_EQ(DLL_FlashHexRecord(":020000040000FA"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Commands, RecordReplies,
                         ::testing::Values(AcceptCase{"Ack", bytes({0x01, 0x03, 0x63, 0x30, 0x04}), 1},
                                           AcceptCase{"LeadingDle", bytes({0x10, 0x01, 0x03}), 1},
                                           AcceptCase{"EraseEcho", bytes({0x01, 0x02, 0x42, 0x20, 0x04}), 0},
                                           AcceptCase{"AllZero", bytes({}), 0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct VersionCase {
    const char* name;
    sim::Packet64 reply;
    std::vector<int> expected;
};

class VersionReplies : public CommandTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionReplies, DecodedByPosition) {
    replyWith(GetParam().reply);
    std::uint8_t v[5] = {0xAA, 0xAA, 0xAA, 0xBB, 0xBB};
    DLL_GetBootloaderVersion(v);
    EXPECT_EQ(std::vector<int>(v, v + 3), GetParam().expected);
    EXPECT_EQ(v[3], 0xBB) << "exactly three bytes are written";
    EXPECT_EQ(v[4], 0xBB);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, VersionReplies,
    ::testing::Values(
        VersionCase{"TwoBytes", bytes({0x01, 0x10, 0x01, 0x02, 0x07, 0xB5, 0x21, 0x04}), {2, 7, 0}},
        VersionCase{"ThreeBytes", bytes({0x01, 0x10, 0x01, 0x02, 0x07, 0x09, 0x6A, 0x10, 0x10, 0x04}), {2, 7, 9}},
        VersionCase{"EscapedVersionBytes", bytes({0x01, 0x10, 0x01, 0x10, 0x01, 0x10, 0x10, 0x30, 0x16, 0x04}),
                    {1, 16, 0}},
        VersionCase{"NoCrc", bytes({0x01, 0x10, 0x01, 0x02, 0x07, 0x09, 0x04}), {0, 0, 0}},
        VersionCase{"EchoOnly", bytes({0x01, 0x10, 0x01, 0x04}), {0, 0, 0}},
        VersionCase{"OtherCommandsEcho", bytes({0x01, 0x02, 0x02, 0x07, 0x09, 0xB6, 0x8B, 0x04}), {2, 7, 9}},
        VersionCase{"NoSohAtZero", bytes({0x55, 0x10, 0x01, 0x02, 0x07, 0x09, 0x6A, 0x10, 0x10, 0x04}), {2, 7, 9}},
        VersionCase{"NoEot", bytes({0x01, 0x10, 0x01, 0x02, 0x07, 0x09}, 0x33), {2, 7, 9}},
        VersionCase{"AllZero", bytes({}), {0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandTest, VersionWithNullPointerDoesNothing) {
    DLL_GetBootloaderVersion(nullptr);
    EXPECT_TRUE(w().calls.empty());
}

// ---------------------------------------------------------------------------
// Failed transfers: the message, then the read all the same.

TEST_F(CommandTest, FailedWriteStillReadsAndReportsBoth) {
    w().faults(id).writeFailures = 51;
    w().faults(id).writeError = 31;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(DLL_EraseFlash(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "WriteFile: failed to write to USB device - error=31\nUSB read failed\n");
    EXPECT_EQ(w().count("WriteFile"), 51u);
    EXPECT_EQ(w().count("ReadFile"), 1u);
    EXPECT_EQ(w().now(), kEraseReadTimeoutMs) << "the erase's reply gets the long limit";
}

// Every attempt failed, yet a reply arrives (the device took one of them
// after all): the command's result is what that reply says.
TEST_F(CommandTest, AfterAWriteThatFailedEveryAttemptTheReplyThatArrivesDecides) {
    struct Case {
        const char* name;
        std::function<int()> call;
        sim::Packet64 reply;
        int expected;
    };
    std::uint8_t v[3];
    const Case cases[] = {
        {"erase acknowledged", [] { return int{DLL_EraseFlash()}; }, bytes({0x01, 0x02, 0x42, 0x20, 0x04}), 1},
        {"erase refused", [] { return int{DLL_EraseFlash()}; }, bytes({0x01, 0x03, 0x63, 0x30, 0x04}), 0},
        {"record acknowledged", [] { return int{DLL_FlashHexRecord(":020000040000FA")}; },
         bytes({0x01, 0x03, 0x63, 0x30, 0x04}), 1},
        {"record refused", [] { return int{DLL_FlashHexRecord(":020000040000FA")}; },
         bytes({0x01, 0x02, 0x42, 0x20, 0x04}), 0},
        {"version",
         [&v] {
             DLL_GetBootloaderVersion(v);
             return v[0] << 16 | v[1] << 8 | v[2];
         },
         bytes({0x01, 0x10, 0x01, 0x02, 0x07, 0x09, 0x6A, 0x10, 0x10, 0x04}), 0x020709},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w().reset();
        id = w().attachBootloader(device);
        w().faults(id).writeFailures = kWriteAttempts;
        w().faults(id).writeError = 31;
        w().sendInput(id, c.reply, 5);  // arrives while the reply is awaited
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(c.call(), c.expected);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "WriteFile: failed to write to USB device - error=31\n");
        EXPECT_EQ(w().count("WriteFile"), std::size_t{kWriteAttempts});
        EXPECT_TRUE(sent().empty());
        EXPECT_EQ(w().count("ReadFile"), 1u);
    }
}

TEST_F(CommandTest, ReplyAfterAFailedWriteIsStillTaken) {
    // The report got through on the last attempt's retry; the device answers.
    w().faults(id).writeFailures = 50;
    replyWith(bytes({0x01, 0x02, 0x42, 0x20, 0x04}));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(DLL_EraseFlash(), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(CommandTest, FailedReadGivesFalseAndZeroVersion) {
    std::uint8_t v[3] = {5, 5, 5};
    ::testing::internal::CaptureStdout();
    w().faults(id).readFailures = 3;
    replyWith(bytes({0x01, 0x02}));
    replyWith(bytes({0x01, 0x03}));
    replyWith(bytes({0x01, 0x10, 0x01, 0x02, 0x07, 0xB5, 0x21, 0x04}));
    EXPECT_EQ(DLL_EraseFlash(), 0);
    EXPECT_EQ(DLL_FlashHexRecord(":00000001FF"), 0);
    DLL_GetBootloaderVersion(v);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "USB read failed\nUSB read failed\nUSB read failed\n");
    EXPECT_EQ(std::vector<int>(v, v + 3), (std::vector<int>{0, 0, 0}));
}

TEST_F(CommandTest, SilentDeviceCostsOneBoundedWaitPerCall) {
    std::uint8_t v[3];
    ::testing::internal::CaptureStdout();
    DLL_GetBootloaderVersion(v);
    EXPECT_EQ(w().now(), kReadTimeoutMs);
    EXPECT_EQ(DLL_FlashHexRecord(":00000001FF"), 0);
    EXPECT_EQ(w().now(), 2 * kReadTimeoutMs);
    DLL_JumpToApplication();
    EXPECT_EQ(w().now(), 2 * kReadTimeoutMs) << "the jump waits for nothing";
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "USB read failed\nUSB read failed\n");
}

TEST_F(CommandTest, SlowEraseWithinItsLimitSucceeds) {
    replyWith(bytes({0x01, 0x02, 0x42, 0x20, 0x04}), 45'000);
    EXPECT_EQ(DLL_EraseFlash(), 1);
    EXPECT_EQ(w().now(), 45'000u);
}

// ---------------------------------------------------------------------------
// Record texts that are refused before anything is sent.

struct RefusedCase {
    const char* name;
    std::string text;
};

class RefusedRecords : public CommandTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedRecords, FalseNothingSentNothingOpen) {
    replyWith(bytes({0x01, 0x03}));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(DLL_FlashHexRecord(GetParam().text.c_str()), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(w().count("WriteFile"), 0u);
    EXPECT_EQ(w().count("ReadFile"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Commands, RefusedRecords,
                         ::testing::Values(RefusedCase{"TwoCharacters", ":0"},
                                           RefusedCase{"HalfPairAtEnd", ":00000001F"},
                                           RefusedCase{"SixtyZeroBytes", std::string(":").append(120, '0')},
                                           RefusedCase{"ThirtyEscapedBytes", [] {
                                               std::string t = ":";
                                               for (int i = 0; i < 30; ++i) t += "10";
                                               return t;
                                           }()},
                                           RefusedCase{"FarTooLong", std::string(":").append(5000, '0')}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandTest, NullRecordIsRefused) {
    EXPECT_EQ(DLL_FlashHexRecord(nullptr), 0);
    EXPECT_TRUE(w().calls.empty());
}

TEST_F(CommandTest, LineEndsAreNotSent) {
    for (const char* text : {":00000001FF", ":00000001FF\r\n", ":00000001FF\n", ":00000001FF\r"}) {
        SCOPED_TRACE(text);
        replyWith(bytes({0x01, 0x03}));
        EXPECT_EQ(DLL_FlashHexRecord(text), 1);
    }
    for (const auto& r : sent()) EXPECT_EQ(r, report({0x01, 0x03, 0x00, 0x00, 0x00, 0x10, 0x01, 0xFF, 0x21, 0xE3, 0x04}));
}

}  // namespace
}  // namespace vellix::testing
