// The packet codec: request frames byte for byte, the CRC against an
// independent reference, the capacity rule, and both ways of reading a reply.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "protocol/commands.h"
#include "protocol/packet.h"

namespace vellix {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The frame followed by the zero fill, as the 64 bytes that go out.
Bytes padded(const Bytes& frame) {
    Bytes all(frame);
    all.resize(kPacketBytes, 0x00);
    return all;
}

Bytes bytesOf(const Packet& p) { return Bytes(p.bytes, p.bytes + kPacketBytes); }

// ---------------------------------------------------------------------------
// Request frames.

struct FrameCase {
    const char* name;
    std::uint8_t command;
    Bytes data;
    Bytes frame;  // SOH .. EOT; zeros follow up to 64 bytes
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class CodecFrameTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(CodecFrameTest, BuildsTheExactFrameOverAZeroFill) {
    const FrameCase& c = GetParam();
    Packet p;
    std::memset(&p, 0xEE, sizeof p);  // beginFrame must clear what a previous use left
    beginFrame(p, c.command);
    for (std::uint8_t b : c.data) ASSERT_TRUE(appendByte(p, b));
    ASSERT_TRUE(appendCrc(p));
    ASSERT_TRUE(endFrame(p));
    EXPECT_EQ(bytesOf(p), padded(c.frame));
    EXPECT_EQ(p.writePos, c.frame.size() - 1) << "endFrame leaves writePos at the EOT";
}

INSTANTIATE_TEST_SUITE_P(
    Golden, CodecFrameTest,
    ::testing::Values(
        // The command code 0x01 equals SOH, and the CRC 0x1021 has a high byte equal to DLE.
        FrameCase{"GetVersion", code(BootCommand::GetVersion), {}, {0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04}},
        FrameCase{"EraseFlash", code(BootCommand::EraseFlash), {}, {0x01, 0x02, 0x42, 0x20, 0x04}},
        FrameCase{"JumpToApplication", code(BootCommand::JumpToApplication), {}, {0x01, 0x05, 0xA5, 0x50, 0x04}},
        FrameCase{"FlashRecordEmpty", code(BootCommand::FlashRecord), {}, {0x01, 0x03, 0x63, 0x30, 0x04}},
        // The CRC 0x4762 covers 03 10, not the escaping DLE.
        FrameCase{"DataByteDle", code(BootCommand::FlashRecord), {0x10},
                  {0x01, 0x03, 0x10, 0x10, 0x62, 0x47, 0x04}},
        // The CRC 0x3304 has a low byte equal to EOT; only the frame's own EOT is plain.
        FrameCase{"CrcLowByteEot", code(BootCommand::FlashRecord), {0xBC},
                  {0x01, 0x03, 0xBC, 0x10, 0x04, 0x33, 0x04}},
        // 0x00 is never escaped; all three control values are.
        FrameCase{"EscapeSetOnly", code(BootCommand::FlashRecord), {0x00, 0x01, 0x04, 0x10, 0x02, 0x11},
                  {0x01, 0x03, 0x00, 0x10, 0x01, 0x10, 0x04, 0x10, 0x10, 0x02, 0x11, 0x33, 0x9F, 0x04}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// CRC-16/XMODEM.

// Polynomial division of the message followed by 16 zero bits, one bit at a
// time: a different formulation from the nibble table, same result for an
// initial value of 0.
std::uint16_t referenceCrc(const Bytes& data) {
    std::uint32_t reg = 0;
    auto shiftIn = [&reg](unsigned bit) {
        const bool top = (reg & 0x8000) != 0;
        reg = ((reg << 1) | bit) & 0xFFFF;
        if (top) reg ^= 0x1021;
    };
    for (std::uint8_t b : data)
        for (int i = 7; i >= 0; --i) shiftIn((b >> i) & 1u);
    for (int i = 0; i < 16; ++i) shiftIn(0);
    return static_cast<std::uint16_t>(reg);
}

TEST(CrcTest, KnownValues) {
    const std::uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc16(check, sizeof check), 0x31C3);
    EXPECT_EQ(crc16(nullptr, 0), 0x0000);
    const std::uint8_t record[] = {0x03, 0x02, 0x00, 0x00, 0x04, 0x00, 0x00, 0xFA};
    EXPECT_EQ(crc16(record, sizeof record), 0x2C32);
}

TEST(CrcTest, AgreesWithABitwiseReferenceOnRandomPayloads) {
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> byte(0, 255), length(0, 80);
    ASSERT_EQ(referenceCrc({'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0x31C3) << "the reference itself";
    for (int round = 0; round < 2000; ++round) {
        Bytes data(static_cast<std::size_t>(length(rng)));
        for (auto& b : data) b = static_cast<std::uint8_t>(byte(rng));
        ASSERT_EQ(crc16(data.data(), data.size()), referenceCrc(data)) << "round " << round;
    }
}

// ---------------------------------------------------------------------------
// Capacity: nothing past position 63, and a failure sticks.

// Guard bytes around the packet show any write outside it.
struct GuardedPacket {
    std::uint8_t before[16];
    Packet packet;
    std::uint8_t after[16];
};

class CodecCapacityTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(&g, 0xA5, sizeof g);
        beginFrame(g.packet, code(BootCommand::FlashRecord));
    }
    void TearDown() override {
        for (std::uint8_t b : g.before) EXPECT_EQ(b, 0xA5);
        for (std::uint8_t b : g.after) EXPECT_EQ(b, 0xA5);
    }
    // Appends plain bytes until the next one goes at position `pos`.
    void fillTo(std::uint8_t pos) {
        while (p().writePos < pos) ASSERT_TRUE(appendByte(p(), 0x00));
        ASSERT_EQ(p().writePos, pos);
    }
    void expectStuckOverflow() {
        EXPECT_EQ(p().writePos, kFrameOverflow);
        const Bytes before = bytesOf(p());
        EXPECT_FALSE(appendByte(p(), 0x00));
        EXPECT_FALSE(appendCrc(p()));
        EXPECT_FALSE(endFrame(p()));
        EXPECT_EQ(p().writePos, kFrameOverflow);
        EXPECT_EQ(bytesOf(p()), before) << "nothing is written after the first failure";
        EXPECT_EQ(p().bytes[63], 0x00) << "EOT never lands in a frame that did not fit";
    }
    Packet& p() { return g.packet; }
    GuardedPacket g;
};

TEST_F(CodecCapacityTest, PayloadRunsUpToPosition62AndEotTakes63) {
    fillTo(63);
    EXPECT_TRUE(endFrame(p()));
    EXPECT_EQ(p().bytes[63], kEot);
    EXPECT_EQ(p().writePos, 63);
}

TEST_F(CodecCapacityTest, APlainByteAtPosition63IsRefused) {
    fillTo(63);
    EXPECT_FALSE(appendByte(p(), 0x00));
    expectStuckOverflow();
}

TEST_F(CodecCapacityTest, AnEscapedByteGoesInWholeOrNotAtAll) {
    fillTo(61);
    EXPECT_TRUE(appendByte(p(), kDle));  // DLE at 61, byte at 62
    EXPECT_EQ(p().bytes[61], kDle);
    EXPECT_EQ(p().bytes[62], kDle);
    EXPECT_TRUE(endFrame(p()));

    beginFrame(p(), code(BootCommand::FlashRecord));
    fillTo(62);
    EXPECT_FALSE(appendByte(p(), kEot));
    EXPECT_EQ(p().bytes[62], 0x00) << "no DLE without its byte";
    expectStuckOverflow();
}

TEST_F(CodecCapacityTest, ACrcThatDoesNotFitFailsTheFrame) {
    // 60 zero data bytes: the CRC's low byte takes 62, its high byte has no room.
    fillTo(62);
    EXPECT_FALSE(appendCrc(p()));
    expectStuckOverflow();
}

TEST_F(CodecCapacityTest, BeginFrameStartsAfreshAfterAnOverflow) {
    fillTo(63);
    ASSERT_FALSE(appendByte(p(), 0x00));
    beginFrame(p(), code(BootCommand::EraseFlash));
    EXPECT_TRUE(appendCrc(p()));
    EXPECT_TRUE(endFrame(p()));
    EXPECT_EQ(bytesOf(p()), padded({0x01, 0x02, 0x42, 0x20, 0x04}));
}

// ---------------------------------------------------------------------------
// Judging a reply by its opening bytes.

struct AcceptCase {
    const char* name;
    Bytes opening;  // zeros behind
    std::uint8_t command;
    bool accepted;
};

void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }

class CodecAcceptTest : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(CodecAcceptTest, JudgesOnlyTheOpening) {
    const AcceptCase& c = GetParam();
    Packet reply{};
    std::copy(c.opening.begin(), c.opening.end(), reply.bytes);
    EXPECT_EQ(acceptReply(reply, c.command), c.accepted);
}

constexpr std::uint8_t kErase = code(BootCommand::EraseFlash);

INSTANTIATE_TEST_SUITE_P(
    Table, CodecAcceptTest,
    ::testing::Values(AcceptCase{"EraseEcho", {0x01, 0x02, 0x42, 0x20, 0x04}, kErase, true},
                      AcceptCase{"EraseEchoWrongCrc", {0x01, 0x02, 0xFF, 0xFF, 0x33}, kErase, true},
                      AcceptCase{"DleBeforeSoh", {0x10, 0x01, 0x02}, kErase, true},
                      AcceptCase{"DleBeforeCommand", {0x01, 0x10, 0x02}, kErase, true},
                      AcceptCase{"DleBeforeBoth", {0x10, 0x01, 0x10, 0x02}, kErase, true},
                      AcceptCase{"OtherCommand", {0x01, 0x03, 0x63, 0x30, 0x04}, kErase, false},
                      AcceptCase{"NoSoh", {0x02, 0x02}, kErase, false},
                      AcceptCase{"TwoDlesBeforeSoh", {0x10, 0x10, 0x01, 0x02}, kErase, false},
                      AcceptCase{"TwoDlesBeforeCommand", {0x01, 0x10, 0x10, 0x02}, kErase, false},
                      AcceptCase{"AllZero", {}, kErase, false},
                      AcceptCase{"VersionEscaped", {0x01, 0x10, 0x01}, code(BootCommand::GetVersion), true},
                      AcceptCase{"VersionPlain", {0x01, 0x01}, code(BootCommand::GetVersion), true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Decoding a reply.

struct UnescapeCase {
    const char* name;
    Bytes opening;
    std::uint8_t fill;  // the rest of the 64 bytes
    Bytes decoded;
};

void PrintTo(const UnescapeCase& c, std::ostream* os) { *os << c.name; }

class CodecUnescapeTest : public ::testing::TestWithParam<UnescapeCase> {};

TEST_P(CodecUnescapeTest, DecodesUpToEotOrTheEnd) {
    const UnescapeCase& c = GetParam();
    Packet reply;
    std::memset(reply.bytes, c.fill, sizeof reply.bytes);
    std::copy(c.opening.begin(), c.opening.end(), reply.bytes);
    reply.writePos = 0;

    std::uint8_t out[kPacketBytes];
    std::memset(out, 0xEE, sizeof out);
    const std::uint8_t count = unescapeReply(reply, out);
    ASSERT_EQ(count, c.decoded.size());
    EXPECT_EQ(Bytes(out, out + count), c.decoded);
    for (std::size_t i = count; i < kPacketBytes; ++i) EXPECT_EQ(out[i], 0xEE) << "written past the count at " << i;
}

Bytes repeated(std::size_t n, std::uint8_t value) { return Bytes(n, value); }

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CodecUnescapeTest,
    ::testing::Values(
        UnescapeCase{"VersionReply", {0x01, 0x10, 0x01, 0x02, 0x07, 0xB5, 0x21, 0x04}, 0x00,
                     {0x01, 0x02, 0x07, 0xB5, 0x21}},
        UnescapeCase{"EscapedEotIsData", {0x01, 0x10, 0x01, 0x10, 0x01, 0x00, 0x10, 0x01, 0x10, 0x04, 0x04}, 0x00,
                     {0x01, 0x01, 0x00, 0x01, 0x04}},
        UnescapeCase{"EotAtOnce", {0x01, 0x04}, 0x00, {}},
        UnescapeCase{"AllZero", {}, 0x00, repeated(63, 0x00)},
        UnescapeCase{"PositionZeroIgnored", {0x10, 0x01, 0x02, 0x04}, 0x00, {0x01, 0x02}},
        UnescapeCase{"NoEot", {0x01}, 0x33, repeated(63, 0x33)},
        // Position 63 holds a DLE: the byte it marks is not in the buffer.
        UnescapeCase{"DleAt63", concat(concat({0x01}, repeated(62, 0x33)), {0x10}), 0x00, repeated(62, 0x33)},
        UnescapeCase{"DleAt62", concat(concat({0x01}, repeated(61, 0x33)), {0x10, 0x04}), 0x00,
                     concat(repeated(61, 0x33), {0x04})}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vellix
