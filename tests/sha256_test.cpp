// The system's SHA-256 against digests known from elsewhere (FIPS 180-2's
// examples, and sha256sum of the sample), natively and under Wine alike.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <string>

#include "digest/sha256.h"

namespace {

using vellix::digest::parseSha256;
using vellix::digest::sha256;
using vellix::digest::sha256Text;

std::string fileBytes(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Sha256, KnownDigests) {
    const std::string sample = fileBytes(VELLIX_SAMPLE_HEX);
    ASSERT_EQ(sample.size(), 18456u) << "the sample is not the one whose digest is below";
    const struct {
        const char* what;
        std::string input;
        const char* digest;
    } cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"examples/sample.hex", sample, "84b04e6bf707e165cb01645865f2d7d2e2e99f0747dcd1270f61d5c2d7e3f6f4"},
        {"a million a's", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        const auto d = sha256(c.input);
        ASSERT_TRUE(d.has_value()) << c.what << ": the system computed no SHA-256";
        EXPECT_EQ(sha256Text(*d), c.digest) << c.what;
    }
}

TEST(Sha256, DigestsAsUsersWriteThem) {
    const std::string lower = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    std::string upper = lower, blank = lower, notHex = lower, longer = lower, newline = lower;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    blank[0] = ' ';
    notHex[63] = 'g';
    longer.push_back('0');
    newline[63] = '\n';
    const struct {
        std::string text;
        bool taken;
    } cases[] = {
        {lower, true},       {upper, true},          {"", false},
        {lower.substr(1), false},  // a digit short
        {longer, false},     {blank, false},         {notHex, false}, {newline, false},
    };
    for (const auto& c : cases) {
        const auto d = parseSha256(c.text);
        EXPECT_EQ(d.has_value(), c.taken) << '"' << c.text << '"';
        if (d) {
            EXPECT_EQ(sha256Text(*d), lower);
        }
    }
}

}  // namespace
