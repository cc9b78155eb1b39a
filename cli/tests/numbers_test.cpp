// Numbers from the command line: each in its range, nothing wrapped or cut.
#include "cli/numbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace vellix::cli {
namespace {

// Held in 64 bits, like the limits parseWhole is given, so that 4294967296 can be told from the
// limit instead of wrapping to 0.
constexpr std::uint64_t kU32 = 0xFFFFFFFFu;
constexpr std::uint64_t kU64 = ~std::uint64_t{0};

TEST(WholeNumber, TakesDecimalAndHexWithinItsRange) {
    struct Case {
        const char* text;
        std::uint64_t min, max;
        std::optional<std::uint64_t> want;
    };
    // Both ends of a range belong to it: 0x10 passes with a maximum of 16, 17 does not, and 0
    // fails a minimum of 1. Signs, blanks and trailing characters are refused even where the
    // digits before them would be in range.
    const Case cases[] = {
        {"0", 0, kU32, 0},
        {"4294967295", 0, kU32, kU32},
        {"0xFFFFFFFF", 0, kU32, kU32},
        {"0x10", 0, 16, 16},
        {"4294967296", 0, kU32, std::nullopt},  // one past: refused, not 0
        {"18446744073709551615", 0, kU64, kU64},
        {"18446744073709551616", 0, kU64, std::nullopt},  // past 64 bits
        {"0x10000000000000000", 0, kU64, std::nullopt},
        {"99999999999999999999999", 0, kU64, std::nullopt},
        {"17", 0, 16, std::nullopt},
        {"0", 1, 16, std::nullopt},
        {"", 0, kU32, std::nullopt},
        {"0x", 0, kU32, std::nullopt},
        {"-1", 0, kU32, std::nullopt},
        {"+1", 0, kU32, std::nullopt},
        {" 1", 0, kU32, std::nullopt},
        {"1 ", 0, kU32, std::nullopt},
        {"1e3", 0, kU32, std::nullopt},
        {"12a", 0, kU32, std::nullopt},
        {"0x1g", 0, kU32, std::nullopt},
    };
    // The quotes make an empty text or a stray blank visible in a failure message.
    for (const Case& c : cases) EXPECT_EQ(parseWhole(c.text, c.min, c.max), c.want) << '"' << c.text << '"';
}

// The range applies to the size after the suffix is multiplied in: 4096M is 2^12 times 2^20,
// exactly the limit of 2^32, and 4097M is past it. Suffixes count in either case, but the B of
// 0x1B is a hex digit, giving 27.
TEST(SizeNumber, TakesBinarySuffixesWithoutOverflow) {
    EXPECT_EQ(parseSize("512K", 0, kU64), 512u * 1024);
    EXPECT_EQ(parseSize("1m", 0, kU64), 1u << 20);
    EXPECT_EQ(parseSize("4G", 0, kU64), 1ull << 32);
    EXPECT_EQ(parseSize("0x1B", 0, kU64), 0x1Bu);
    EXPECT_EQ(parseSize("0x10K", 0, kU64), 16u * 1024);
    EXPECT_EQ(parseSize("4096M", 0, 1ull << 32), 1ull << 32);
    EXPECT_EQ(parseSize("4097M", 0, 1ull << 32), std::nullopt);
    // 2^40 G would be 2^70 bytes: refused, not wrapped.
    EXPECT_EQ(parseSize("1099511627776G", 0, kU64), std::nullopt);
    // 17179869183 is 2^34 - 1, the largest count of G that fits: the result is 2^64 - 2^30, and
    // one more G would be 2^64.
    EXPECT_EQ(parseSize("17179869183G", 0, kU64), 17179869183ull << 30);
    for (const char* bad : {"", "K", "1KB", "1T", "1.5M", "-1K"}) EXPECT_EQ(parseSize(bad, 0, kU64), std::nullopt) << bad;
}

// The accepted fractions, 0.5 and 0.25, are exact in binary, so comparing doubles for equality is
// sound here. Forms that strtod would take, such as 1e12, nan, inf and 0x10, are refused.
TEST(Seconds, TakeDigitsAndAFractionWithinTheLimit) {
    EXPECT_EQ(parseSeconds("2", 86400), 2.0);
    EXPECT_EQ(parseSeconds("0.5", 86400), 0.5);
    EXPECT_EQ(parseSeconds(".25", 86400), 0.25);
    EXPECT_EQ(parseSeconds("86400", 86400), 86400.0);
    EXPECT_EQ(parseSeconds("86400.5", 86400), std::nullopt);
    for (const char* bad : {"", ".", "-1", "1e12", "nan", "inf", "0x10", "1.2.3", "1,5", " 1",
                            "99999999999999999999999999999999999999999"})
        EXPECT_EQ(parseSeconds(bad, 86400), std::nullopt) << bad;
}

TEST(MemoryMapOption, ParsesBaseAndSizeWithinTheAddressSpace) {
    EXPECT_EQ(parseMemoryMap("0x1D000000:512K")->base, 0x1D000000u);
    EXPECT_EQ(parseMemoryMap("0x1D000000:512K")->size, 512u * 1024);
    EXPECT_EQ(parseMemoryMap("0:0x40000")->size, 0x40000u);
    EXPECT_EQ(parseMemoryMap("4096:1M")->base, 4096u);
    // The last byte may be the last address: 0xFFFF0000 + 0x10000 is exactly 2^32. One byte more,
    // 65537 in the list below, is refused, as is 1:4G, which would end one past the top.
    EXPECT_EQ(parseMemoryMap("0xFFFF0000:64K")->size, 0x10000u);
    // The whole 32-bit space is a memory; its size does not fit 32 bits.
    EXPECT_EQ(parseMemoryMap("0:4G")->size, 1ull << 32);
    EXPECT_EQ(parseMemoryMap("0:4096M")->size, 1ull << 32);
    for (const char* bad : {"", "0x1000", ":16", "0x1000:", "0x1000:0", "0xFFFF0000:65537", "12a:4", "0x:4", "1:4G",
                            "0x100000000:1", "0:4097M", "0:0x100000001", "0:1:2"})
        EXPECT_FALSE(parseMemoryMap(bad).has_value()) << bad;
}

TEST(DeviceIdentity, IsTwoHexNumbersOfUpToFourDigits) {
    struct Case {
        const char* text;
        std::optional<DeviceId> want;
    };
    // The digits are hex with or without 0x, so "1234" is 0x1234 and not decimal 1234. "10000" is
    // 0x10000, whose low 16 bits would be 0 if it were cut.
    const Case cases[] = {
        {"04D8:003C", DeviceId{0x04D8, 0x003C}},
        {"04d8:003c", DeviceId{0x04D8, 0x003C}},
        {"0x4d8:0x3c", DeviceId{0x04D8, 0x003C}},
        {"FFFF:0", DeviceId{0xFFFF, 0x0000}},
        {"1234:ABCD", DeviceId{0x1234, 0xABCD}},
        {"10000:1", std::nullopt},  // past 16 bits: refused, not cut
        {"04D8", std::nullopt},
        {"04D8:", std::nullopt},
        {":003C", std::nullopt},
        {"04D8-003C", std::nullopt},
        {"04D8:003C:1", std::nullopt},
        {"0x:1", std::nullopt},
        {" 4D8:3C", std::nullopt},
        {"G4D8:3C", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parseDeviceId(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace vellix::cli
