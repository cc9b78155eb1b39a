// The USB timing model: frames, flow control, the firmware's working time,
// and the device that loses a report arriving while it is busy. Driven
// through the world's own system calls, so each time is the one a host's
// WriteFile or ReadFile would see.
#include "sim/usb_timing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/packet.h"
#include "sim/bootloader.h"
#include "sim/world.h"
#include "sim_fixture.h"

namespace vellix::testing {
namespace {

using ::vellix::testing::operator<<;
using sim::UsbTiming;

constexpr std::uint32_t kAttemptMs = 1'000;
constexpr std::uint32_t kLongMs = 60'000;

sim::Packet64 frameOf(const std::vector<std::uint8_t>& payload) {
    Packet p;
    beginFrame(p, payload[0]);
    for (std::size_t i = 1; i < payload.size(); ++i) appendByte(p, payload[i]);
    appendCrc(p);
    EXPECT_TRUE(endFrame(p));
    sim::Packet64 out{};
    std::copy(p.bytes, p.bytes + kPacketBytes, out.begin());
    return out;
}

// A data record of `n` bytes at `offset`, as its FlashRecord request.
sim::Packet64 dataRecord(std::uint16_t offset, std::size_t n, std::uint8_t fill = 0x5A) {
    std::vector<std::uint8_t> rec{0x03, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(offset >> 8),
                                  static_cast<std::uint8_t>(offset & 0xFF), 0x00};
    for (std::size_t i = 0; i < n; ++i) rec.push_back(fill);
    unsigned sum = 0;
    for (std::size_t i = 1; i < rec.size(); ++i) sum += rec[i];
    rec.push_back(static_cast<std::uint8_t>(-sum & 0xFF));
    return frameOf(rec);
}
const std::vector<std::uint8_t> kErase{0x02};
const std::vector<std::uint8_t> kVersion{0x01};

class UsbTimingTest : public SimWorldTest {
protected:
    void start(UsbTiming timing = {}, std::shared_ptr<sim::Device> device = nullptr) {
        boot = std::make_shared<sim::Bootloader>();
        sim::InterfaceSpec iface = hidInterface(0x04D8, 0x003C, "boot");
        iface.device = device ? device : boot;
        iface.usb = timing;
        id = w().attach(iface);
        handle = w().createFile(iface.path.c_str());
        ASSERT_NE(handle, invalidHandle());
    }
    void TearDown() override {
        if (handle != nullptr) w().closeHandle(handle);
        SimWorldTest::TearDown();
    }

    // The write's status; `doneAtUs` is when WriteFile returned.
    TransferStatus write(const sim::Packet64& p, std::uint32_t limitMs = kAttemptMs) {
        sim::Report r{};
        std::copy(p.begin(), p.end(), r.begin() + 1);
        const TransferStatus status = w().writeFile(handle, r.data(), 65, limitMs).status;
        doneAtUs = w().nowUs();
        return status;
    }
    // The reply's first payload byte after SOH, or nothing by the limit.
    std::optional<std::uint8_t> read(std::uint32_t limitMs = kLongMs) {
        sim::Report r{};
        if (w().readFile(handle, r.data(), 65, limitMs).status != TransferStatus::Done) return std::nullopt;
        doneAtUs = w().nowUs();
        return r[2];
    }

    std::shared_ptr<sim::Bootloader> boot;
    sim::InterfaceId id = 0;
    OsHandle handle = nullptr;
    std::uint64_t doneAtUs = 0;
};

// One request, then its reply: in which frames each goes, for each kind of work.
struct ExchangeCase {
    const char* name;
    UsbTiming timing;
    std::vector<std::uint8_t> command;  // empty: a data record of `bytes`
    std::size_t bytes;
    std::uint64_t replyAtUs;  // the request goes at 1000 us, the first frame after 0
};

class UsbExchange : public UsbTimingTest, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(UsbExchange, RequestInTheNextFrameReplyInTheFirstFrameAfterTheWork) {
    const ExchangeCase& c = GetParam();
    start(c.timing);
    ASSERT_EQ(write(c.command.empty() ? dataRecord(0x100, c.bytes) : frameOf(c.command)), TransferStatus::Done);
    EXPECT_EQ(doneAtUs, c.timing.frameUs) << "the write ends with the frame that carried it";
    ASSERT_TRUE(read().has_value());
    EXPECT_EQ(doneAtUs, c.replyAtUs);
    EXPECT_EQ(boot->state().log.back().accepted, true);
}

UsbTiming timing(std::uint64_t frameUs, std::uint64_t programUs, std::uint64_t eraseUs = 1'000'000,
                 std::uint64_t commandUs = 0) {
    UsbTiming t;
    t.frameUs = frameUs;
    t.programUsPer4Bytes = programUs;
    t.eraseUs = eraseUs;
    t.commandUs = commandUs;
    return t;
}

INSTANTIATE_TEST_SUITE_P(
    Usb, UsbExchange,
    ::testing::Values(
        ExchangeCase{"VersionTakesNoTime", {}, kVersion, 0, 2'000},
        // 13 words at 20 us: 260 us, still within the frame it came in.
        ExchangeCase{"FullRecordWithinItsFrame", {}, {}, 52, 2'000},
        // 13 words at 100 us: 1300 us, so the reply skips a frame.
        ExchangeCase{"SlowProgrammingSpillsOver", timing(1'000, 100), {}, 52, 3'000},
        // A byte more begins a word: 14 words at 75 us = 1050 us.
        ExchangeCase{"WordsBegunCount", timing(1'000, 75), {}, 53, 3'000},
        ExchangeCase{"EraseTakesItsSecond", {}, kErase, 0, 1'002'000},
        ExchangeCase{"CommandTimeOnTop", timing(1'000, 20, 1'000'000, 1'500), kVersion, 0, 3'000},
        // High-speed microframes: 125 us.
        ExchangeCase{"ShortFrames", timing(125, 20), {}, 52, 500}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbTimingTest, FlowControlHoldsTheNextWriteUntilTheReplyIsQueued) {
    start(timing(1'000, 100));  // a 52-byte record keeps the device busy for 1.3 ms
    ASSERT_EQ(write(dataRecord(0x000, 52)), TransferStatus::Done);
    EXPECT_EQ(doneAtUs, 1'000u);
    ASSERT_EQ(write(dataRecord(0x040, 52)), TransferStatus::Done);
    EXPECT_EQ(doneAtUs, 3'000u) << "busy until 2300 us: the endpoint NAKs, the write waits";
    ASSERT_EQ(read(), std::uint8_t{0x03});
    EXPECT_EQ(doneAtUs, 3'000u) << "the first reply was there before the second write ended";
    ASSERT_EQ(read(), std::uint8_t{0x03});
    EXPECT_EQ(doneAtUs, 5'000u);
    EXPECT_EQ(boot->state().log.size(), 2u);
}

TEST_F(UsbTimingTest, RequestsBackToBackMoveOnePerFrame) {
    start();
    std::vector<std::uint64_t> outs;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(write(dataRecord(static_cast<std::uint16_t>(0x40 * i), 52)), TransferStatus::Done);
        outs.push_back(doneAtUs);
    }
    EXPECT_EQ(outs, (std::vector<std::uint64_t>{1'000, 2'000, 3'000, 4'000}));
    std::vector<std::uint64_t> ins;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(read(), std::uint8_t{0x03});
        ins.push_back(doneAtUs);
    }
    EXPECT_EQ(ins, (std::vector<std::uint64_t>{4'000, 4'000, 4'000, 5'000}))
        << "replies came in frames 2, 3, 4 and 5 while the host was still writing";
}

TEST_F(UsbTimingTest, RepliesQueuedTogetherGoOutInSuccessiveFrames) {
    auto scripted = std::make_shared<sim::ScriptedDevice>();
    start({}, scripted);
    scripted->replies.push_back({frameOf({0x20}), 0});
    // One request, three replies queued at once: one input report per frame.
    ASSERT_EQ(write(frameOf(kVersion)), TransferStatus::Done);
    const sim::Packet64 extra = frameOf({0x30});
    w().sendInput(id, extra);
    w().sendInput(id, extra);
    std::vector<std::uint64_t> ins;
    while (read(5)) ins.push_back(doneAtUs);
    EXPECT_EQ(ins, (std::vector<std::uint64_t>{2'000, 3'000, 4'000}));
}

TEST_F(UsbTimingTest, AWriteThatWaitsPastItsLimitTimesOutAndIsNotTaken) {
    start();
    ASSERT_EQ(write(frameOf(kErase)), TransferStatus::Done);
    // The device works on the erase for a second; a write may wait one.
    EXPECT_EQ(write(frameOf(kVersion)), TransferStatus::TimedOut);
    EXPECT_EQ(doneAtUs, 1'000u + kAttemptMs * 1000ull);
    EXPECT_EQ(boot->state().log.size(), 1u) << "the device never took the second report";
    EXPECT_EQ(read(), std::uint8_t{0x02});
    EXPECT_EQ(doneAtUs, 1'002'000u);
    // A write begun late enough goes through.
    ASSERT_EQ(write(frameOf(kVersion)), TransferStatus::Done);
    EXPECT_EQ(doneAtUs, 1'003'000u);
}

TEST_F(UsbTimingTest, AWriteWaitingForTheDeviceFailsWhenItIsUnplugged) {
    start(timing(1'000, 20, 500'000));
    ASSERT_EQ(write(frameOf(kErase)), TransferStatus::Done);
    w().scheduleUs(200'000, [this](sim::World& world) { world.detach(id); });
    sim::Report r{};
    const TransferResult result = w().writeFile(handle, r.data(), 65, kAttemptMs);
    EXPECT_EQ(result.status, TransferStatus::Failed);
    EXPECT_EQ(result.errorCode, kErrorDeviceNotConnected);
    EXPECT_EQ(w().nowUs(), 200'000u);
}

TEST_F(UsbTimingTest, WithoutFlowControlAReportArrivingWhileBusyIsLost) {
    UsbTiming t = timing(1'000, 100);
    t.flowControl = false;
    start(t);
    ASSERT_EQ(write(dataRecord(0x000, 52, 0x11)), TransferStatus::Done);
    ASSERT_EQ(write(dataRecord(0x040, 52, 0x22)), TransferStatus::Done);
    EXPECT_EQ(doneAtUs, 2'000u) << "no NAK: the device takes it in the next frame";
    ASSERT_EQ(write(dataRecord(0x080, 52, 0x33)), TransferStatus::Done);
    EXPECT_EQ(doneAtUs, 3'000u);

    // The second came at 2000 us, while the first was programmed until 2300.
    ASSERT_EQ(boot->state().log.size(), 3u);
    EXPECT_TRUE(boot->state().log[0].accepted);
    EXPECT_FALSE(boot->state().log[1].accepted);
    EXPECT_FALSE(boot->state().log[1].replied);
    EXPECT_NE(boot->state().log[1].reason.find("busy"), std::string::npos) << boot->state().log[1].reason;
    EXPECT_TRUE(boot->state().log[2].accepted);
    EXPECT_EQ(boot->at(0x000), 0x11);
    EXPECT_EQ(boot->at(0x040), 0xFF) << "never programmed";
    EXPECT_EQ(boot->at(0x080), 0x33);
    // Two replies for three requests: a host counting replies in order would
    // take the third's for the second's.
    EXPECT_TRUE(read().has_value());
    EXPECT_TRUE(read().has_value());
    EXPECT_FALSE(read(100).has_value());
}

TEST_F(UsbTimingTest, WithoutTheModelRepliesKeepTheDevicesOwnDelays) {
    sim::BootloaderConfig config;
    config.replyDelayMs = 3;
    boot = std::make_shared<sim::Bootloader>(config);
    id = w().attachBootloader(boot, u"plain");
    handle = w().createFile(u"plain");
    ASSERT_EQ(write(dataRecord(0x000, 52)), TransferStatus::Done);
    EXPECT_EQ(doneAtUs, 0u) << "a write is taken at once";
    ASSERT_EQ(write(dataRecord(0x040, 52)), TransferStatus::Done);
    EXPECT_EQ(doneAtUs, 0u);
    ASSERT_TRUE(read().has_value());
    EXPECT_EQ(doneAtUs, 3'000u);
    ASSERT_TRUE(read().has_value());
    EXPECT_EQ(doneAtUs, 3'000u);
}

}  // namespace
}  // namespace vellix::testing

namespace vellix::testing {
namespace {

// A device for timing alone: every frame and address checked as ever, no
// bytes kept, so that a memory of any size costs nothing.
TEST_F(UsbTimingTest, ADeviceForTimingAloneChecksAddressesAndKeepsNoBytes) {
    sim::BootloaderConfig config;
    config.flashBase = 0x1000'0000;
    config.flashSize = 0xF000'0000;  // 3.75 GiB
    config.holdsImage = false;
    boot = std::make_shared<sim::Bootloader>(config);
    sim::InterfaceSpec iface = hidInterface(0x04D8, 0x003C, "timing");
    iface.device = boot;
    iface.usb = UsbTiming{};
    id = w().attach(iface);
    handle = w().createFile(iface.path.c_str());

    const auto linear = [](std::uint16_t upper) {
        return frameOf({0x03, 0x02, 0x00, 0x00, 0x04, static_cast<std::uint8_t>(upper >> 8),
                        static_cast<std::uint8_t>(upper & 0xFF),
                        static_cast<std::uint8_t>(-(0x02 + 0x04 + (upper >> 8) + (upper & 0xFF)) & 0xFF)});
    };
    const auto ask = [&](const sim::Packet64& p) {
        EXPECT_EQ(write(p), TransferStatus::Done);
        return read();
    };
    EXPECT_EQ(ask(linear(0x0000)), std::uint8_t{0x03});
    EXPECT_EQ(ask(dataRecord(0x0000, 16)), std::uint8_t{0x15}) << "below the memory: refused";
    EXPECT_EQ(ask(linear(0x1D00)), std::uint8_t{0x03});
    EXPECT_EQ(ask(dataRecord(0x0000, 52)), std::uint8_t{0x03});
    EXPECT_EQ(ask(dataRecord(0x0000, 52)), std::uint8_t{0x03}) << "no contents: nothing to find set twice";
    EXPECT_TRUE(boot->state().flash.empty());
    EXPECT_EQ(boot->count(sim::ViolationKind::NorBitSet), 0u);
    EXPECT_EQ(boot->state().log.back().address, 0x1D00'0000u);
}

}  // namespace
}  // namespace vellix::testing
