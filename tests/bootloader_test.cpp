// The simulated bootloader, driven through the world as a host drives it:
// one 65-byte output report per request, one input report per reply. The
// requests are built by a small encoder of this file's own (checked against
// known frames first), never by the host's codec, so the two cannot agree on
// a mistake.
#include "sim/bootloader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace vellix::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr char16_t kPath[] = u"\\\\?\\hid#vid_04d8&pid_003c#1";
constexpr std::uint32_t kLongWaitMs = 60'000;  // virtual: longer than any reply delay here

// --- the test's own host side --------------------------------------------

// CRC-16/XMODEM as a bit-serial register: each message bit, MSB first, is
// shifted in against the register's top bit.
std::uint16_t crcOf(const Bytes& bytes) {
    unsigned reg = 0;
    for (std::uint8_t b : bytes)
        for (int bit = 7; bit >= 0; --bit) {
            const bool top = ((reg >> 15) & 1) != ((b >> bit) & 1);
            reg = (reg << 1) & 0xFFFF;
            if (top) reg ^= 0x1021;
        }
    return static_cast<std::uint16_t>(reg);
}

Bytes frameBytes(const Bytes& payload) {
    Bytes out{0x01};
    auto put = [&](std::uint8_t b) {
        if (b == 0x01 || b == 0x04 || b == 0x10) out.push_back(0x10);
        out.push_back(b);
    };
    for (std::uint8_t b : payload) put(b);
    const std::uint16_t crc = crcOf(payload);
    put(static_cast<std::uint8_t>(crc & 0xFF));
    put(static_cast<std::uint8_t>(crc >> 8));
    out.push_back(0x04);
    return out;
}

Packet64 packet(const Bytes& raw) {
    Packet64 p{};
    std::copy_n(raw.begin(), std::min<std::size_t>(raw.size(), p.size()), p.begin());
    return p;
}

// Intel HEX record bytes with the given byte count and a correct checksum.
Bytes recordWithCount(std::uint8_t count, std::uint16_t address, std::uint8_t type, const Bytes& data) {
    Bytes r{count, static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address & 0xFF), type};
    r.insert(r.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (std::uint8_t b : r) sum += b;
    r.push_back(static_cast<std::uint8_t>(-sum & 0xFF));
    return r;
}

Bytes record(std::uint16_t address, std::uint8_t type, const Bytes& data) {
    return recordWithCount(static_cast<std::uint8_t>(data.size()), address, type, data);
}

// ":LLAAAATT..." to its bytes, start code skipped.
Bytes hexText(const std::string& text) {
    Bytes out;
    for (std::size_t i = 1; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes flashRecord(const Bytes& rec) {
    Bytes p{0x03};
    p.insert(p.end(), rec.begin(), rec.end());
    return p;
}

Bytes bigEndian(std::uint16_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xFF)}; }
Bytes extendedLinear(std::uint16_t upper) { return flashRecord(record(0, 0x04, bigEndian(upper))); }
Bytes extendedSegment(std::uint16_t segment) { return flashRecord(record(0, 0x02, bigEndian(segment))); }
Bytes dataRecord(std::uint16_t offset, const Bytes& bytes) { return flashRecord(record(offset, 0x00, bytes)); }
const Bytes kErase{0x02};
const Bytes kEndOfFile = flashRecord(record(0, 0x01, {}));

// A reply read strictly: SOH, clean escaping, EOT, zero fill behind it and a
// matching CRC. Gives the payload without the CRC.
std::optional<Bytes> decodeReply(const Packet64& p) {
    if (p[0] != 0x01) {
        ADD_FAILURE() << "reply without SOH: " << hex(p.data(), p.size());
        return std::nullopt;
    }
    Bytes payload;
    std::size_t i = 1;
    for (; i < p.size() && p[i] != 0x04; ++i) {
        if (p[i] == 0x01 || (p[i] == 0x10 && i + 1 == p.size())) {
            ADD_FAILURE() << "reply badly escaped: " << hex(p.data(), p.size());
            return std::nullopt;
        }
        if (p[i] == 0x10) ++i;
        payload.push_back(p[i]);
    }
    if (i == p.size() || payload.size() < 3 ||
        !std::all_of(p.begin() + static_cast<std::ptrdiff_t>(i) + 1, p.end(), [](std::uint8_t b) { return b == 0; })) {
        ADD_FAILURE() << "reply not closed cleanly: " << hex(p.data(), p.size());
        return std::nullopt;
    }
    const auto crc = static_cast<std::uint16_t>(payload[payload.size() - 2] | (payload.back() << 8));
    payload.resize(payload.size() - 2);
    if (crc != crcOf(payload)) {
        ADD_FAILURE() << "reply CRC wrong: " << hex(p.data(), p.size());
        return std::nullopt;
    }
    return payload;
}

template <class Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

const char* policyName(RefusalReply policy) { return policy == RefusalReply::Reject ? "Reject" : "Silent"; }

class BootloaderTest : public ::testing::Test {
protected:
    void SetUp() override { world().reset(); }
    void TearDown() override {
        if (handle_ != nullptr) world().closeHandle(handle_);
        EXPECT_TRUE(world().violations.empty()) << world().violations.front();
        world().reset();
    }

    void start(BootloaderConfig config = {}) {
        boot = std::make_shared<Bootloader>(std::move(config));
        id = world().attachBootloader(boot);
        handle_ = world().createFile(kPath);
        ASSERT_NE(handle_, invalidHandle());
    }

    TransferResult sendRaw(const Packet64& p) {
        Report r{};
        std::copy(p.begin(), p.end(), r.begin() + 1);
        return world().writeFile(handle_, r.data(), static_cast<std::uint32_t>(r.size()), 1000);
    }
    void send(const Packet64& p) { ASSERT_EQ(sendRaw(p).status, TransferStatus::Done); }

    std::optional<Packet64> receive(std::uint32_t timeoutMs = kLongWaitMs) {
        Report r{};
        const TransferResult result =
            world().readFile(handle_, r.data(), static_cast<std::uint32_t>(r.size()), timeoutMs);
        if (result.status != TransferStatus::Done) return std::nullopt;
        Packet64 p;
        std::copy(r.begin() + 1, r.end(), p.begin());
        return p;
    }

    // One request; the decoded reply payload, or nothing when none came.
    std::optional<Bytes> ask(const Bytes& payload) {
        send(packet(frameBytes(payload)));
        const auto reply = receive();
        if (!reply) return std::nullopt;
        return decodeReply(*reply);
    }
    void expectAck(const Bytes& payload) {
        EXPECT_EQ(ask(payload), Bytes{payload[0]}) << "request " << hex(payload.data(), payload.size());
    }

    // Old contents, so that an erase or a programmed byte shows.
    void preloadFlash() {
        auto& flash = boot->state().flash;
        for (std::size_t i = 0; i < flash.size(); i += 0x100) flash[i] = static_cast<std::uint8_t>(i >> 8);
    }

    std::shared_ptr<Bootloader> boot;
    InterfaceId id = 0;

private:
    OsHandle handle_ = nullptr;
};

// --- the test encoder against frames known from the protocol ----------------

TEST(BootloaderTestEncoder, BuildsKnownFrames) {
    EXPECT_EQ(crcOf({'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0x31C3);
    EXPECT_EQ(frameBytes({0x02}), (Bytes{0x01, 0x02, 0x42, 0x20, 0x04}));
    EXPECT_EQ(frameBytes({0x01}), (Bytes{0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04}));
    EXPECT_EQ(frameBytes({0x05}), (Bytes{0x01, 0x05, 0xA5, 0x50, 0x04}));
    EXPECT_EQ(frameBytes(flashRecord(hexText(":020000040000FA"))),
              (Bytes{0x01, 0x03, 0x02, 0x00, 0x00, 0x10, 0x04, 0x00, 0x00, 0xFA, 0x32, 0x2C, 0x04}));
    EXPECT_EQ(frameBytes({0x03, 0xBC}), (Bytes{0x01, 0x03, 0xBC, 0x10, 0x04, 0x33, 0x04}));
    EXPECT_EQ(extendedLinear(0), flashRecord(hexText(":020000040000FA")));
    EXPECT_EQ(kEndOfFile, flashRecord(hexText(":00000001FF")));
}

// --- the bytes of each reply ---------------------------------------------------

struct ReplyCase {
    const char* name;
    Bytes version;  // empty: the default configuration
    Bytes request;  // the frame as it goes out
    Bytes reply;    // the frame that must come back
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class BootloaderReplies : public BootloaderTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(BootloaderReplies, AnswerEachRequestWithOneExactFrame) {
    const ReplyCase& c = GetParam();
    ASSERT_LE(c.request.size(), 64u);
    BootloaderConfig config;
    if (!c.version.empty()) config.version = c.version;
    start(config);

    send(packet(c.request));
    const auto reply = receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(hex(reply->data(), reply->size()), hex(packet(c.reply).data(), 64));
    EXPECT_FALSE(receive().has_value()) << "a second reply";
    ASSERT_NE(boot->lastCommand(), nullptr);
    EXPECT_TRUE(boot->lastCommand()->accepted) << boot->lastCommand()->reason;
    EXPECT_TRUE(boot->state().violations.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Bootloader, BootloaderReplies,
    ::testing::Values(
        ReplyCase{"Erase", {}, {0x01, 0x02, 0x42, 0x20, 0x04}, {0x01, 0x02, 0x42, 0x20, 0x04}},
        ReplyCase{"VersionDefault", {}, {0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04},
                  {0x01, 0x10, 0x01, 0x10, 0x01, 0x02, 0x43, 0x24, 0x04}},
        ReplyCase{"VersionTwoBytes", {2, 7}, {0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04},
                  {0x01, 0x10, 0x01, 0x02, 0x07, 0xB5, 0x21, 0x04}},
        ReplyCase{"VersionThreeBytes", {2, 7, 9}, {0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04},
                  {0x01, 0x10, 0x01, 0x02, 0x07, 0x09, 0x6A, 0x10, 0x10, 0x04}},
        ReplyCase{"VersionBytesEscaped", {0x01, 0x10}, {0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04},
                  {0x01, 0x10, 0x01, 0x10, 0x01, 0x10, 0x10, 0x30, 0x16, 0x04}},
        ReplyCase{"RecordExtendedLinear", {},
                  {0x01, 0x03, 0x02, 0x00, 0x00, 0x10, 0x04, 0x00, 0x00, 0xFA, 0x32, 0x2C, 0x04},
                  {0x01, 0x03, 0x63, 0x30, 0x04}},
        ReplyCase{"RecordEndOfFile", {}, {0x01, 0x03, 0x00, 0x00, 0x00, 0x10, 0x01, 0xFF, 0x21, 0xE3, 0x04},
                  {0x01, 0x03, 0x63, 0x30, 0x04}},
        // Count byte and both CRC bytes (0x0410) escaped.
        ReplyCase{"RecordEscapedCountAndCrc", {},
                  {0x01, 0x03, 0x10, 0x04, 0x15, 0x83, 0x00, 0x11, 0x22, 0x33, 0x44, 0xBA, 0x10, 0x10, 0x10, 0x04,
                   0x04},
                  {0x01, 0x03, 0x63, 0x30, 0x04}},
        // 54 data bytes: EOT lands on position 63.
        ReplyCase{"RecordFillingThePacket", {}, frameBytes(dataRecord(0x0000, Bytes(54, 0x5A))),
                  {0x01, 0x03, 0x63, 0x30, 0x04}}),
    caseName<ReplyCase>);

// --- reports that are no frame -------------------------------------------------

struct MalformedCase {
    const char* name;
    Bytes report;  // zero-filled to 64
    std::optional<std::uint8_t> command;  // what a refusal echoes
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

Bytes filled(Bytes head, std::size_t to, std::uint8_t fill, Bytes tail = {}) {
    head.resize(to, fill);
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

class BootloaderMalformed : public BootloaderTest,
                            public ::testing::WithParamInterface<std::tuple<MalformedCase, RefusalReply>> {};

TEST_P(BootloaderMalformed, IsNotCarriedOutAndAnsweredByPolicy) {
    const auto& [c, policy] = GetParam();
    BootloaderConfig config;
    config.onMalformedFrame = policy;
    start(config);
    preloadFlash();
    const Bytes before = boot->state().flash;

    send(packet(c.report));
    const auto reply = receive();
    if (policy == RefusalReply::Silent) {
        EXPECT_FALSE(reply.has_value());
    } else {
        ASSERT_TRUE(reply.has_value());
        Bytes nak{kBootNak};
        if (c.command) nak.push_back(*c.command);
        EXPECT_EQ(decodeReply(*reply), nak);
    }
    EXPECT_TRUE(boot->state().flash == before) << "flash changed";
    EXPECT_EQ(boot->count(ViolationKind::MalformedFrame), 1u);
    ASSERT_NE(boot->lastCommand(), nullptr);
    EXPECT_FALSE(boot->lastCommand()->accepted);
    EXPECT_EQ(boot->lastCommand()->command, c.command);
    EXPECT_TRUE(world().present(id));

    // The next good frame is served as usual.
    expectAck(kErase);
    EXPECT_TRUE(boot->blank());
}

INSTANTIATE_TEST_SUITE_P(
    Bootloader, BootloaderMalformed,
    ::testing::Combine(
        ::testing::Values(
            MalformedCase{"AllZero", {}, std::nullopt},
            MalformedCase{"NoSohAtStart", {0x55, 0x02, 0x42, 0x20, 0x04}, std::nullopt},
            MalformedCase{"LeadingDle", {0x10, 0x01, 0x02, 0x42, 0x20, 0x04}, std::nullopt},
            MalformedCase{"CrcWrong", {0x01, 0x02, 0x42, 0x21, 0x04}, 0x02},
            MalformedCase{"CrcHighByteFirst", {0x01, 0x02, 0x20, 0x42, 0x04}, 0x02},
            // The CRC taken over the escaped bytes 03 10 10 (0x4812) instead of 03 10.
            MalformedCase{"CrcOverEscapes", {0x01, 0x03, 0x10, 0x10, 0x12, 0x48, 0x04}, 0x03},
            MalformedCase{"VersionCodeNotEscaped", {0x01, 0x01, 0x21, 0x10, 0x10, 0x04}, std::nullopt},
            MalformedCase{"PlainSohInData", {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0xFF, 0x21, 0xE3, 0x04}, 0x03},
            // Record type 04 sent plain ends the frame early: the CRC cannot match.
            MalformedCase{"PlainEotInData",
                          {0x01, 0x03, 0x02, 0x00, 0x00, 0x04, 0x00, 0x00, 0xFA, 0x32, 0x2C, 0x04},
                          0x03},
            MalformedCase{"EotEscaped", {0x01, 0x02, 0x42, 0x20, 0x10, 0x04}, 0x02},
            MalformedCase{"NoEot", filled({0x01, 0x02, 0x42, 0x20}, 64, 0x33), 0x02},
            MalformedCase{"DleAtLastPosition", filled({0x01, 0x02}, 63, 0x33, {0x10}), 0x02},
            // One data byte more than fits: the EOT falls off the end, the CRC still matches.
            MalformedCase{"EotCutOff", frameBytes(dataRecord(0x0000, Bytes(55, 0x5A))), 0x03},
            MalformedCase{"EmptyFrame", {0x01, 0x04}, std::nullopt},
            MalformedCase{"CommandOnly", {0x01, 0x02, 0x04}, 0x02},
            MalformedCase{"OneCrcByte", {0x01, 0x02, 0x42, 0x04}, 0x02},
            // Two bytes that are the CRC of nothing: no command byte at all.
            MalformedCase{"CrcOfNothing", {0x01, 0x00, 0x00, 0x04}, 0x00}),
        ::testing::Values(RefusalReply::Reject, RefusalReply::Silent)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + policyName(std::get<1>(info.param));
    });

TEST_F(BootloaderTest, NonZeroBytesAfterEotAreAViolationButTheFrameCounts) {
    start();
    preloadFlash();
    Bytes report{0x01, 0x02, 0x42, 0x20, 0x04};
    report.resize(20, 0x00);
    report.push_back(0xAA);

    send(packet(report));
    const auto reply = receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(decodeReply(*reply), Bytes{0x02});
    EXPECT_TRUE(boot->blank());
    EXPECT_EQ(boot->count(ViolationKind::TrailingBytes), 1u);
    EXPECT_EQ(boot->count(ViolationKind::MalformedFrame), 0u);
}

// --- well-formed frames the device refuses -------------------------------------

struct RefusalCase {
    const char* name;
    Bytes payload;
    std::vector<Bytes> before = {};  // acknowledged requests that set the scene
    std::uint32_t flashBase = 0;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class BootloaderRefusals : public BootloaderTest,
                           public ::testing::WithParamInterface<std::tuple<RefusalCase, RefusalReply>> {};

TEST_P(BootloaderRefusals, ChangeNothingAndAreNotAcknowledged) {
    const auto& [c, policy] = GetParam();
    BootloaderConfig config;
    config.onRefusedCommand = policy;
    config.flashBase = c.flashBase;
    start(config);
    for (const Bytes& request : c.before) expectAck(request);
    preloadFlash();
    const BootloaderState before = boot->state();

    send(packet(frameBytes(c.payload)));
    const auto reply = receive();
    if (policy == RefusalReply::Silent) {
        EXPECT_FALSE(reply.has_value());
    } else {
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(decodeReply(*reply), (Bytes{kBootNak, c.payload[0]}));
    }
    const BootloaderState& after = boot->state();
    EXPECT_TRUE(after.flash == before.flash) << "flash changed";
    EXPECT_EQ(after.addressMode, before.addressMode);
    EXPECT_EQ(after.addressBase, before.addressBase);
    EXPECT_EQ(after.startAddress, before.startAddress);
    EXPECT_FALSE(after.jumped);
    EXPECT_TRUE(world().present(id));
    ASSERT_NE(boot->lastCommand(), nullptr);
    EXPECT_FALSE(boot->lastCommand()->accepted);
    EXPECT_FALSE(boot->lastCommand()->reason.empty());
    EXPECT_TRUE(after.violations.empty()) << "a refusal is not a frame fault";
}

INSTANTIATE_TEST_SUITE_P(
    Bootloader, BootloaderRefusals,
    ::testing::Combine(
        ::testing::Values(
            RefusalCase{"UnknownCommand00", {0x00}},
            RefusalCase{"UnknownCommand04", {0x04}},
            RefusalCase{"UnknownCommand06WithData", {0x06, 0x11}},
            RefusalCase{"Nak", {kBootNak}},
            RefusalCase{"EraseWithData", {0x02, 0x00}},
            RefusalCase{"VersionWithData", {0x01, 0x00}},
            RefusalCase{"JumpWithData", {0x05, 0x00}},
            RefusalCase{"RecordEmpty", {0x03}},
            RefusalCase{"RecordFourBytes", {0x03, 0x00, 0x00, 0x00, 0x01}},
            RefusalCase{"RecordBadChecksum", flashRecord(hexText(":020000040000FB"))},
            RefusalCase{"RecordDataBadChecksum", flashRecord(hexText(":0400100000000000EB"))},
            RefusalCase{"RecordCountTooLarge", flashRecord(recordWithCount(3, 0, 0x00, {0x00, 0x00}))},
            RefusalCase{"RecordCountTooSmall", flashRecord(recordWithCount(1, 0, 0x00, {0x00, 0x00}))},
            RefusalCase{"RecordType06", flashRecord(record(0, 0x06, {}))},
            RefusalCase{"RecordTypeFF", flashRecord(record(0, 0xFF, {0x00}))},
            RefusalCase{"EndOfFileWithData", flashRecord(record(0, 0x01, {0x00}))},
            RefusalCase{"SegmentOneByte", flashRecord(record(0, 0x02, {0x10}))},
            RefusalCase{"SegmentThreeBytes", flashRecord(record(0, 0x02, {0x00, 0x10, 0x00}))},
            RefusalCase{"LinearOneByte", flashRecord(record(0, 0x04, {0x01}))},
            RefusalCase{"LinearThreeBytes", flashRecord(record(0, 0x04, {0x00, 0x01, 0x00}))},
            RefusalCase{"LinearNoBytesKeepsEarlierBase", flashRecord(record(0, 0x04, {})), {extendedLinear(1)}},
            RefusalCase{"StartSegmentTwoBytes", flashRecord(record(0, 0x03, {0x00, 0x00}))},
            RefusalCase{"StartLinearNoBytes", flashRecord(record(0, 0x05, {}))},
            RefusalCase{"DataPastFlashEnd", dataRecord(0x0000, Bytes(4, 0x00)), {extendedLinear(0x0004)}},
            RefusalCase{"DataStraddlingFlashEnd", dataRecord(0xFFF8, Bytes(16, 0x00)), {extendedLinear(0x0003)}},
            RefusalCase{"DataPastFlashEndBySegment", dataRecord(0x0000, Bytes(4, 0x00)), {extendedSegment(0x4000)}},
            RefusalCase{"DataBelowFlashBase", dataRecord(0xFFFC, Bytes(8, 0x00)), {extendedLinear(0x07FF)},
                        0x08000000}),
        ::testing::Values(RefusalReply::Reject, RefusalReply::Silent)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + policyName(std::get<1>(info.param));
    });

// --- where records land ------------------------------------------------------------

struct Chunk {
    std::uint32_t address;
    Bytes bytes;
};

struct ProgramCase {
    const char* name;
    std::vector<Bytes> requests;  // each acknowledged
    std::vector<Chunk> expected;  // everything else stays 0xFF
    std::uint32_t flashBase = 0;
};

void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }

class BootloaderProgramming : public BootloaderTest, public ::testing::WithParamInterface<ProgramCase> {};

TEST_P(BootloaderProgramming, PutsTheDataAtItsAddressAndNowhereElse) {
    const ProgramCase& c = GetParam();
    BootloaderConfig config;
    config.flashBase = c.flashBase;
    start(config);
    Bytes want(config.flashSize, 0xFF);
    for (const Chunk& chunk : c.expected)
        std::copy(chunk.bytes.begin(), chunk.bytes.end(), want.begin() + (chunk.address - c.flashBase));

    for (const Bytes& request : c.requests) {
        ASSERT_LE(frameBytes(request).size(), 64u);
        expectAck(request);
    }
    const Bytes& got = boot->state().flash;
    for (std::size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i]) {
            ADD_FAILURE() << "first difference at 0x" << std::hex << c.flashBase + i << ": 0x" << int{got[i]}
                          << " where 0x" << int{want[i]} << " was due";
            break;
        }
    EXPECT_TRUE(boot->state().violations.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Bootloader, BootloaderProgramming,
    ::testing::Values(
        ProgramCase{"NoExtendedAddress", {dataRecord(0x0100, {1, 2, 3, 4})}, {{0x0100, {1, 2, 3, 4}}}},
        ProgramCase{"IntelSampleLine",
                    {flashRecord(hexText(":10010000214601360121470136007EFE09D2190140"))},
                    {{0x0100, {0x21, 0x46, 0x01, 0x36, 0x01, 0x21, 0x47, 0x01, 0x36, 0x00, 0x7E, 0xFE, 0x09, 0xD2,
                               0x19, 0x01}}}},
        ProgramCase{"ControlBytesAsData",
                    {dataRecord(0x0200, {0x01, 0x04, 0x10, 0x00, 0xFF, 0x15})},
                    {{0x0200, {0x01, 0x04, 0x10, 0x00, 0xFF, 0x15}}}},
        ProgramCase{"EscapedCountAndCrc",
                    {flashRecord({0x04, 0x15, 0x83, 0x00, 0x11, 0x22, 0x33, 0x44, 0xBA})},
                    {{0x1583, {0x11, 0x22, 0x33, 0x44}}}},
        ProgramCase{"LongestRecord", {dataRecord(0x0000, Bytes(54, 0x5A))}, {{0x0000, Bytes(54, 0x5A)}}},
        ProgramCase{"EmptyDataRecord", {dataRecord(0x0300, {})}, {}},
        ProgramCase{"Linear", {extendedLinear(0x0001), dataRecord(0x0010, {0xAB})}, {{0x10010, {0xAB}}}},
        ProgramCase{"Segment", {extendedSegment(0x0123), dataRecord(0x0005, {0xAB})}, {{0x1235, {0xAB}}}},
        ProgramCase{"LinearAfterSegmentWins",
                    {extendedSegment(0x1000), extendedLinear(0x0002), dataRecord(0x0000, {0xAB})},
                    {{0x20000, {0xAB}}}},
        ProgramCase{"SegmentAfterLinearWins",
                    {extendedLinear(0x0002), extendedSegment(0x1000), dataRecord(0x0000, {0xAB})},
                    {{0x10000, {0xAB}}}},
        ProgramCase{"Across64KiBByLinearRecord",
                    {extendedLinear(0x0000), dataRecord(0xFFF8, {1, 2, 3, 4, 5, 6, 7, 8}), extendedLinear(0x0001),
                     dataRecord(0x0000, {9, 10, 11, 12, 13, 14, 15, 16})},
                    {{0xFFF8, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}}}},
        ProgramCase{"LinearRecordRunsOnPastItsOffset",
                    {extendedLinear(0x0000), dataRecord(0xFFFC, {1, 2, 3, 4, 5, 6, 7, 8})},
                    {{0xFFFC, {1, 2, 3, 4, 5, 6, 7, 8}}}},
        ProgramCase{"SegmentRecordWrapsItsOffset",
                    {extendedSegment(0x1000), dataRecord(0xFFFC, {1, 2, 3, 4, 5, 6, 7, 8})},
                    {{0x1FFFC, {1, 2, 3, 4}}, {0x10000, {5, 6, 7, 8}}}},
        ProgramCase{"LastBytesOfFlash",
                    {extendedLinear(0x0003), dataRecord(0xFFF0, Bytes(16, 0x00))},
                    {{0x3FFF0, Bytes(16, 0x00)}}},
        ProgramCase{"EraseResetsExtendedAddress",
                    {extendedLinear(0x0001), kErase, dataRecord(0x0000, {0xAB})},
                    {{0x0000, {0xAB}}}},
        ProgramCase{"EndOfFileResetsExtendedAddress",
                    {extendedLinear(0x0001), kEndOfFile, dataRecord(0x0000, {0xAB})},
                    {{0x0000, {0xAB}}}},
        ProgramCase{"StartAddressesProgramNothing",
                    {flashRecord(record(0, 0x03, {0x12, 0x34, 0x56, 0x78})),
                     flashRecord(record(0, 0x05, {0x00, 0x00, 0x01, 0x00}))},
                    {}},
        ProgramCase{"FlashAtNonZeroBase",
                    {extendedLinear(0x0800), dataRecord(0x0010, {0xAB, 0xCD})},
                    {{0x08000010, {0xAB, 0xCD}}},
                    0x08000000}),
    caseName<ProgramCase>);

TEST_F(BootloaderTest, KeepsAddressStateAndLogsWhatEachRecordProgrammed) {
    start();
    expectAck(extendedLinear(0x0002));
    expectAck(dataRecord(0x0020, {1, 2, 3, 4}));
    EXPECT_EQ(boot->state().addressMode, AddressMode::Linear);
    EXPECT_EQ(boot->state().addressBase, 0x20000u);
    const CommandRecord* last = boot->lastCommand();
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->command, kBootFlashRecord);
    EXPECT_EQ(last->recordType, 0x00);
    EXPECT_EQ(last->address, 0x20020u);
    EXPECT_EQ(last->length, 4u);
    EXPECT_TRUE(last->accepted && last->replied);

    expectAck(extendedSegment(0x0123));
    EXPECT_EQ(boot->state().addressMode, AddressMode::Segment);
    EXPECT_EQ(boot->state().addressBase, 0x1230u);
    expectAck(flashRecord(record(0, 0x05, {0x00, 0x02, 0x01, 0x00})));
    EXPECT_EQ(boot->state().startAddress, 0x00020100u);
    expectAck(kErase);
    EXPECT_EQ(boot->state().addressMode, AddressMode::None);
    EXPECT_EQ(boot->state().addressBase, 0u);
    EXPECT_FALSE(boot->state().startAddress.has_value());
    EXPECT_EQ(boot->state().log.size(), 5u);
}

// --- NOR flash: programming only clears bits ----------------------------------------

struct NorCase {
    const char* name;
    std::uint8_t old;
    std::uint8_t written;
    std::uint8_t result;
    bool violation;
};

void PrintTo(const NorCase& c, std::ostream* os) { *os << c.name; }

class BootloaderNor : public BootloaderTest, public ::testing::WithParamInterface<NorCase> {};

TEST_P(BootloaderNor, ProgramsOldAndNewAndFlagsBitsThatWouldBeSet) {
    const NorCase& c = GetParam();
    start();
    boot->state().flash[0x300] = c.old;

    expectAck(dataRecord(0x02FF, {0xFF, c.written, 0xFF}));
    EXPECT_EQ(boot->at(0x2FF), 0xFF);
    EXPECT_EQ(boot->at(0x300), c.result);
    EXPECT_EQ(boot->at(0x301), 0xFF);
    ASSERT_EQ(boot->count(ViolationKind::NorBitSet), c.violation ? 1u : 0u);
    if (c.violation) {
        EXPECT_EQ(boot->state().violations.front().address, 0x300u);
    }
}

INSTANTIATE_TEST_SUITE_P(Bootloader, BootloaderNor,
                         ::testing::Values(NorCase{"BlankTakesAnything", 0xFF, 0x5A, 0x5A, false},
                                           NorCase{"ClearsFurtherBits", 0x5A, 0x42, 0x42, false},
                                           NorCase{"SameValueAgain", 0x5A, 0x5A, 0x5A, false},
                                           NorCase{"SetsBits", 0x0F, 0xF0, 0x00, true},
                                           NorCase{"SetsOneBit", 0x00, 0x01, 0x00, true}),
                         caseName<NorCase>);

TEST_F(BootloaderTest, ProgrammingOverAnOldImageWithoutEraseIsFlagged) {
    start();
    preloadFlash();  // 0x00 at 0x0000
    expectAck(dataRecord(0x0000, {0x12}));
    EXPECT_EQ(boot->at(0x0000), 0x00);
    EXPECT_EQ(boot->count(ViolationKind::NorBitSet), 1u);

    expectAck(kErase);
    expectAck(dataRecord(0x0000, {0x12}));
    EXPECT_EQ(boot->at(0x0000), 0x12);
    EXPECT_EQ(boot->count(ViolationKind::NorBitSet), 1u);
}

// --- leaving the bootloader ------------------------------------------------------

class BootloaderJump : public BootloaderTest, public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(BootloaderJump, SendsNoReplyAndLeavesTheEnumeration) {
    const std::uint64_t delay = GetParam();
    BootloaderConfig config;
    config.jumpDetachDelayMs = delay;
    start(config);
    preloadFlash();

    send(packet({0x01, 0x05, 0xA5, 0x50, 0x04}));
    EXPECT_TRUE(boot->state().jumped);
    if (delay > 0) {
        EXPECT_TRUE(world().present(id));
        // The application runs now: bootloader commands go unanswered.
        send(packet(frameBytes(kErase)));
        EXPECT_FALSE(receive(static_cast<std::uint32_t>(delay - 1)).has_value());
        EXPECT_FALSE(boot->blank());
        EXPECT_TRUE(world().present(id));
        world().advance(1);
    }
    EXPECT_FALSE(world().present(id));
    EXPECT_EQ(world().pendingInput(id), 0u);
    EXPECT_FALSE(receive().has_value());
    EXPECT_EQ(sendRaw(packet(frameBytes(kErase))).errorCode, kErrorDeviceNotConnected);
}

INSTANTIATE_TEST_SUITE_P(Bootloader, BootloaderJump, ::testing::Values(0u, 1u, 50u),
                         [](const auto& info) { return "DetachAfter" + std::to_string(info.param) + "ms"; });

// --- faults ----------------------------------------------------------------------------

TEST_F(BootloaderTest, DroppedRepliesAreCarriedOutButNotAnswered) {
    start();
    preloadFlash();
    boot->faults.dropReplies = 2;

    EXPECT_EQ(ask(kErase), std::nullopt);
    EXPECT_TRUE(boot->blank());
    EXPECT_EQ(ask(dataRecord(0x0040, {0xAB})), std::nullopt);
    EXPECT_EQ(boot->at(0x0040), 0xAB);
    for (const CommandRecord& entry : boot->state().log) EXPECT_TRUE(entry.accepted && !entry.replied);

    EXPECT_EQ(ask({0x01}), (Bytes{0x01, 1, 2}));
    EXPECT_EQ(boot->faults.dropReplies, 0u);
}

TEST_F(BootloaderTest, SilentDeviceTakesReportsAndDoesNothing) {
    start();
    preloadFlash();
    const Bytes before = boot->state().flash;
    boot->faults.silent = true;

    EXPECT_EQ(ask(kErase), std::nullopt);
    EXPECT_EQ(ask(dataRecord(0x0041, {0x00})), std::nullopt);
    EXPECT_EQ(ask({0x01}), std::nullopt);
    send(packet(frameBytes({0x05})));
    EXPECT_TRUE(boot->state().flash == before);
    EXPECT_FALSE(boot->state().jumped);
    EXPECT_TRUE(world().present(id));
    EXPECT_EQ(boot->state().log.size(), 4u);

    boot->faults.silent = false;
    expectAck(kErase);
    EXPECT_TRUE(boot->blank());
}

TEST_F(BootloaderTest, KeepsTheFirstViolationsAndCountsAll) {
    start();
    const std::size_t sent = kViolationLimit + 25;
    for (std::size_t i = 0; i < sent; ++i) {
        Packet64 garbage{};
        garbage[0] = static_cast<std::uint8_t>(0x20 + i % 64);  // no SOH: a malformed frame each
        send(garbage);
    }
    EXPECT_EQ(boot->state().violations.size(), kViolationLimit);
    EXPECT_EQ(boot->state().violationCount, sent);
    EXPECT_NE(boot->state().violations.front().detail.find("(0x20)"), std::string::npos)
        << boot->state().violations.front().detail;
    EXPECT_EQ(boot->state().log.total(), sent);
    EXPECT_EQ(boot->state().acceptedCount, 0u);
}

struct DelayCase {
    const char* name;
    Bytes payload;
    std::uint64_t replyDelayMs;
    std::uint64_t eraseReplyDelayMs;
    std::uint64_t extraDelayMs;
    std::uint64_t expectedMs;
};

void PrintTo(const DelayCase& c, std::ostream* os) { *os << c.name; }

class BootloaderDelay : public BootloaderTest, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(BootloaderDelay, ReplyArrivesAfterItsDelayInVirtualTime) {
    const DelayCase& c = GetParam();
    BootloaderConfig config;
    config.replyDelayMs = c.replyDelayMs;
    config.eraseReplyDelayMs = c.eraseReplyDelayMs;
    start(config);
    boot->faults.extraDelayMs = c.extraDelayMs;
    world().advance(1000);
    const std::uint64_t sent = world().now();

    send(packet(frameBytes(c.payload)));
    if (c.expectedMs == 0) {
        EXPECT_EQ(world().pendingInput(id), 1u);
    } else {
        EXPECT_FALSE(receive(static_cast<std::uint32_t>(c.expectedMs - 1)).has_value());
    }
    const auto reply = receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(world().now(), sent + c.expectedMs);
    ASSERT_TRUE(decodeReply(*reply).has_value());
}

INSTANTIATE_TEST_SUITE_P(Bootloader, BootloaderDelay,
                         ::testing::Values(DelayCase{"Version", {0x01}, 7, 500, 0, 7},
                                           DelayCase{"Record", kEndOfFile, 7, 500, 0, 7},
                                           DelayCase{"EraseHasItsOwn", kErase, 7, 500, 0, 500},
                                           DelayCase{"Refusal", {0x07}, 7, 500, 0, 7},
                                           DelayCase{"ExtraOnTop", kErase, 7, 500, 250, 750},
                                           DelayCase{"AtOnce", {0x01}, 0, 0, 0, 0}),
                         caseName<DelayCase>);

TEST(BootloaderConfigTest, VersionHasTwoOrThreeBytes) {
    for (const Bytes& version : {Bytes{}, Bytes{1}, Bytes{1, 2, 3, 4}}) {
        BootloaderConfig config;
        config.version = version;
        EXPECT_THROW(Bootloader{config}, std::invalid_argument) << version.size() << " bytes";
    }
}

}  // namespace
}  // namespace vellix::sim
