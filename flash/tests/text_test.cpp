// The one UTF-8 decoder the hosts share: strict where a name must be UTF-8,
// lenient (U+FFFD) where a device path is only shown.
#include "flash/text.h"

#include <gtest/gtest.h>

#include <string>

namespace vellix::flash {
namespace {

struct Case {
    const char* name;
    std::string bytes;
    bool utf8;
    std::u16string lenient;  // as toUtf16 gives it
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Utf8Test : public ::testing::TestWithParam<Case> {};

TEST_P(Utf8Test, StrictAndLenientReadTheSameCharacters) {
    const Case& c = GetParam();
    EXPECT_EQ(isUtf8(c.bytes), c.utf8);
    EXPECT_EQ(fromUtf8(c.bytes).has_value(), c.utf8);
    EXPECT_EQ(toUtf16(c.bytes), c.lenient);
    if (c.utf8) {
        EXPECT_EQ(*fromUtf8(c.bytes), c.lenient);
        EXPECT_EQ(toUtf8(c.lenient), c.bytes) << "back as it was";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Text, Utf8Test,
    ::testing::Values(Case{"Ascii", "/dev/hidraw1", true, u"/dev/hidraw1"},
                      Case{"TwoBytes", "Gr\xC3\xBC\xC3\x9F", true, u"Gr\u00FC\u00DF"},
                      Case{"ThreeBytes", "\xE2\x82\xAC", true, u"\u20AC"},
                      Case{"FourBytes", "\xF0\x9F\x98\x80", true, u"\U0001F600"},
                      Case{"Overlong", "\xC0\xAF", false, u"\uFFFD\uFFFD"},
                      Case{"Surrogate", "\xED\xA0\x80", false, u"\uFFFD\uFFFD\uFFFD"},
                      Case{"PastTheLast", "\xF4\x90\x80\x80", false, u"\uFFFD\uFFFD\uFFFD\uFFFD"},
                      Case{"CutShort", "a\xE2\x82", false, u"a\uFFFD\uFFFD"},
                      Case{"LoneContinuation", "\x80z", false, u"\uFFFDz"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A path from the system may hold a lone surrogate: it is shown as U+FFFD,
// and the character after it stays whole.
TEST(Text, LoneSurrogatesBecomeTheReplacementCharacter) {
    const struct {
        std::u16string text;
        std::string utf8;
    } cases[] = {
        {u"a\xD800" u"b", "a\xEF\xBF\xBD" "b"},
        {u"a\xD800", "a\xEF\xBF\xBD"},
        {u"\xDC00" u"b", "\xEF\xBF\xBD" "b"},
        {u"\xD800\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toUtf8(c.text), c.utf8);
        EXPECT_TRUE(isUtf8(toUtf8(c.text)));
    }
}

TEST(Text, BytesAndAddressesInHex) {
    const std::uint8_t bytes[] = {0x01, 0x15, 0x03, 0xAB};
    EXPECT_EQ(hexBytes(bytes, 4), "01 15 03 AB");
    EXPECT_EQ(hexBytes(bytes, 0), "");
    EXPECT_EQ(hexAddress(0x1F000), "0x0001F000");
    EXPECT_EQ(hexAddress(0), "0x00000000");
}

}  // namespace
}  // namespace vellix::flash
