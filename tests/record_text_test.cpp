// Record text to FlashRecord request: the golden records, line ends, the
// size limit, the pair conversion against the standard stream, and the
// bounded copy of the host's text.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/record_text.h"

namespace vellix {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes padded(Bytes frame) {
    frame.resize(kPacketBytes, 0x00);
    return frame;
}

Bytes bytesOf(const Packet& p) { return Bytes(p.bytes, p.bytes + kPacketBytes); }

RecordText textOf(const std::string& s) {
    RecordText text;
    EXPECT_TRUE(copyRecordText(s.c_str(), text)) << s;
    return text;
}

// A record of `count` bytes, each written as `pair`, behind a ':' start code.
std::string recordOf(std::size_t count, const char* pair) {
    std::string s = ":";
    for (std::size_t i = 0; i < count; ++i) s += pair;
    return s;
}

// ---------------------------------------------------------------------------
// Whole requests.

struct RecordCase {
    const char* name;
    std::string text;
    Bytes frame;  // SOH .. EOT; zeros follow up to 64 bytes
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class HexRecordFrameTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(HexRecordFrameTest, BuildsTheExactRequest) {
    const RecordCase& c = GetParam();
    Packet request;
    std::memset(&request, 0xEE, sizeof request);
    ASSERT_EQ(buildRecordRequest(request, textOf(c.text)), RecordBuild::Ok);
    EXPECT_EQ(bytesOf(request), padded(c.frame));
    EXPECT_EQ(request.writePos, c.frame.size() - 1);
}

const Bytes kExtendedAddress = {0x01, 0x03, 0x02, 0x00, 0x00, 0x10, 0x04, 0x00, 0x00, 0xFA, 0x32, 0x2C, 0x04};
const Bytes kEmpty = {0x01, 0x03, 0x63, 0x30, 0x04};

Bytes exactlyFull() {
    Bytes f = {0x01, 0x03};
    f.insert(f.end(), 59, 0x00);
    f.insert(f.end(), {0xF0, 0xDD, 0x04});
    return f;
}

Bytes allEscaped() {
    Bytes f = {0x01, 0x03};
    for (int i = 0; i < 28; ++i) f.insert(f.end(), {0x10, 0x10});
    f.insert(f.end(), {0xD9, 0xE3, 0x04});
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Golden, HexRecordFrameTest,
    ::testing::Values(
        RecordCase{"ExtendedAddress", ":020000040000FA", kExtendedAddress},
        RecordCase{"LowerCase", ":020000040000fa", kExtendedAddress},
        RecordCase{"OtherStartCode", "X020000040000FA", kExtendedAddress},
        RecordCase{"CrLf", ":020000040000FA\r\n", kExtendedAddress},
        RecordCase{"LoneLf", ":020000040000FA\n", kExtendedAddress},
        RecordCase{"LoneCr", ":020000040000FA\r", kExtendedAddress},
        RecordCase{"EndOfFile", ":00000001FF", {0x01, 0x03, 0x00, 0x00, 0x00, 0x10, 0x01, 0xFF, 0x21, 0xE3, 0x04}},
        RecordCase{"WrongChecksumSentAnyway", ":020000040000FB",
                   {0x01, 0x03, 0x02, 0x00, 0x00, 0x10, 0x04, 0x00, 0x00, 0xFB, 0x13, 0x3C, 0x04}},
        RecordCase{"EmptyText", "", kEmpty},
        RecordCase{"StartCodeOnly", ":", kEmpty},
        RecordCase{"StartCodeAndLineEnd", ":\r\n", kEmpty},
        RecordCase{"OnlyLineEnd", "\r\n", kEmpty},
        // 59 bytes that need no escaping under a CRC that needs none: EOT at 63.
        RecordCase{"ExactlyFull", recordOf(59, "00"), exactlyFull()},
        // 28 record bytes always fit, even when every one is escaped.
        RecordCase{"AllEscaped", recordOf(28, "10"), allEscaped()}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Texts that give no request to send.

struct GuardedPacket {
    std::uint8_t before[16];
    Packet packet;
    std::uint8_t after[16];
};

struct RefusedCase {
    const char* name;
    std::string text;
    RecordBuild status;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class HexRecordRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(HexRecordRefusedTest, RefusesWithoutWritingPastTheEnd) {
    const RefusedCase& c = GetParam();
    GuardedPacket g;
    std::memset(&g, 0xA5, sizeof g);
    EXPECT_EQ(buildRecordRequest(g.packet, textOf(c.text)), c.status);
    for (std::uint8_t b : g.before) EXPECT_EQ(b, 0xA5);
    for (std::uint8_t b : g.after) EXPECT_EQ(b, 0xA5);
    if (c.status == RecordBuild::TooLong) {
        EXPECT_EQ(g.packet.writePos, kFrameOverflow);
        EXPECT_EQ(g.packet.bytes[63], 0x00) << "no EOT in a frame that did not fit";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HexRecordRefusedTest,
    ::testing::Values(
        // One plain byte more than ExactlyFull.
        RefusedCase{"SixtyPlainBytes", recordOf(60, "00"), RecordBuild::TooLong},
        // 59 plain bytes, but the CRC 0x9304 has an escaped low byte.
        RefusedCase{"EscapedCrcTipsItOver", recordOf(58, "00") + "73", RecordBuild::TooLong},
        // The CRC 0x041D's escaped high byte would need positions 62 and 63.
        RefusedCase{"EscapedCrcHighByteAtTheEdge", recordOf(58, "00") + "49", RecordBuild::TooLong},
        RefusedCase{"ThirtyEscapedBytes", recordOf(30, "10"), RecordBuild::TooLong},
        RefusedCase{"LongestText", recordOf(63, "00"), RecordBuild::TooLong},
        RefusedCase{"TwoChars", ":0", RecordBuild::IncompletePair},
        RefusedCase{"OddDigitCount", ":020000040000F", RecordBuild::IncompletePair},
        RefusedCase{"OddDigitCountBeforeLineEnd", ":020000040000F\r\n", RecordBuild::IncompletePair},
        // A stray character is the plainer fault to report, also in a text too long to fit.
        RefusedCase{"OddDigitCountAndTooLong", recordOf(60, "00") + "0", RecordBuild::IncompletePair}),
    [](const auto& info) { return std::string(info.param.name); });

// Near the edge the escaping decides: each of these fits, one of them exactly.
TEST(HexRecordEdgeTest, EscapedBytesThatStillFit) {
    Packet request;
    // 29 escaped bytes under the plain CRC 0x067C: 63 bytes, EOT at 62.
    ASSERT_EQ(buildRecordRequest(request, textOf(recordOf(29, "10"))), RecordBuild::Ok);
    EXPECT_EQ(request.writePos, 62);
    EXPECT_EQ(request.bytes[62], kEot);
    EXPECT_EQ(request.bytes[63], 0x00);

    // 28 escaped bytes, an escaped 0x01 and the CRC 0x046C, whose high byte is escaped: EOT at 63.
    ASSERT_EQ(buildRecordRequest(request, textOf(recordOf(28, "10") + "01")), RecordBuild::Ok);
    EXPECT_EQ(Bytes(request.bytes + 58, request.bytes + 64), (Bytes{0x10, 0x01, 0x6C, 0x10, 0x04, 0x04}));
}

// ---------------------------------------------------------------------------
// Pair conversion.

// What base-16 extraction of an int reads from exactly these two characters.
std::uint8_t streamRead(char first, char second) {
    std::istringstream is(std::string{first, second});
    int value = 0;  // left alone when only blanks are there to read
    is >> std::hex >> value;
    return static_cast<std::uint8_t>(value);
}

TEST(HexPairTest, MatchesTheStandardStreamForEveryPair) {
    int mismatches = 0;
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const char first = static_cast<char>(a), second = static_cast<char>(b);
            const std::uint8_t expected = streamRead(first, second);
            const std::uint8_t actual = hexPairToByte(first, second);
            if (actual != expected && ++mismatches <= 20)
                ADD_FAILURE() << "pair " << std::hex << a << ' ' << b << ": got " << int{actual} << ", the stream reads "
                              << int{expected};
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// The shapes a device programmer would name, whatever the local stream does.
TEST(HexPairTest, NamedShapes) {
    struct Shape {
        char first, second;
        std::uint8_t value;
    };
    const Shape shapes[] = {{'F', 'A', 0xFA}, {'f', 'a', 0xFA}, {'0', '4', 0x04}, {' ', '5', 0x05},
                            {'-', '1', 0xFF}, {'+', 'f', 0x0F}, {'5', ' ', 0x05}};
    for (const Shape& s : shapes)
        EXPECT_EQ(hexPairToByte(s.first, s.second), s.value) << '"' << s.first << s.second << '"';
}

// ---------------------------------------------------------------------------
// The private copy of the host's text.

// The text in a heap block that ends right after its NUL (or its last
// character), so that a read beyond it is caught.
std::unique_ptr<char[]> exactBlock(const std::string& s, bool terminated) {
    auto block = std::make_unique<char[]>(s.size() + (terminated ? 1 : 0));
    std::memcpy(block.get(), s.data(), s.size());
    if (terminated) block[s.size()] = '\0';
    return block;
}

TEST(HexRecordTextTest, CopiesUpToTheLongestText) {
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, kMaxRecordText}) {
        const std::string s(n, 'A');
        const auto block = exactBlock(s, true);
        RecordText copy;
        ASSERT_TRUE(copyRecordText(block.get(), copy)) << n;
        EXPECT_EQ(copy.length, n);
        EXPECT_EQ(std::string(copy.chars, copy.length), s);
        EXPECT_EQ(copy.chars[n], '\0');
    }
}

TEST(HexRecordTextTest, RefusesALongerTextWithoutReadingOn) {
    // No NUL within kMaxRecordText + 1 characters, and nothing readable after them.
    const auto block = exactBlock(std::string(kMaxRecordText + 1, '0'), false);
    RecordText copy;
    EXPECT_FALSE(copyRecordText(block.get(), copy));

    const auto longer = exactBlock(std::string(300, '0'), true);
    EXPECT_FALSE(copyRecordText(longer.get(), copy));
}

}  // namespace
}  // namespace vellix
