#include "protocol/record_text.h"

#include "protocol/commands.h"

namespace vellix {
namespace {

// Digit value in base 16, or -1. Plain ASCII ranges: the classic locale is
// what formatted extraction reads digits with.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The blanks that formatted extraction skips before a number.
bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool isLineEnd(char c) { return c == '\r' || c == '\n'; }

}  // namespace

bool copyRecordText(const char* record, RecordText& copy) {
    for (std::size_t i = 0; i <= kMaxRecordText; ++i) {
        copy.chars[i] = record[i];
        if (record[i] == '\0') {
            copy.length = i;
            return true;
        }
    }
    copy.chars[0] = '\0';
    copy.length = 0;
    return false;
}

// The shapes that base-16 extraction of an int reads from two characters:
//   digit digit      -> both digits
//   digit other      -> the first digit ("0x" reads nothing, also 0)
//   blank digit      -> the digit (leading blanks are skipped)
//   '+' digit        -> the digit
//   '-' digit        -> minus the digit, wrapped to 8 bits
// Anything else reads no number and gives 0.
std::uint8_t hexPairToByte(char first, char second) {
    const int high = hexDigit(first);
    const int low = hexDigit(second);
    if (high >= 0) return static_cast<std::uint8_t>(low >= 0 ? high * 16 + low : high);
    if (low < 0) return 0;
    if (isBlank(first) || first == '+') return static_cast<std::uint8_t>(low);
    if (first == '-') return static_cast<std::uint8_t>(-low);
    return 0;
}

RecordBuild buildRecordRequest(Packet& request, const RecordText& text) {
    std::size_t n = text.length < kMaxRecordText ? text.length : kMaxRecordText;
    while (n > 0 && isLineEnd(text.chars[n - 1])) --n;

    // Character 0 is the start code; its value does not matter to the device.
    std::uint8_t record[kMaxRecordText / 2];
    std::size_t length = 0;
    std::size_t i = 1;
    for (; i + 1 < n; i += 2) record[length++] = hexPairToByte(text.chars[i], text.chars[i + 1]);
    if (i < n) return RecordBuild::IncompletePair;

    return buildRecordFrame(request, record, length) ? RecordBuild::Ok : RecordBuild::TooLong;
}

}  // namespace vellix
