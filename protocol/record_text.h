// Turning one Intel HEX record line into the data bytes of a FlashRecord
// request.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/packet.h"

namespace vellix {

// Longest record text the library takes. 60 record bytes (121 characters)
// never fit in a frame, so a longer text is refused unread; the spare room
// holds a line end.
inline constexpr std::size_t kMaxRecordText = 127;

// The call's private copy of the host's text.
struct RecordText {
    char chars[kMaxRecordText + 1];
    std::size_t length;
};

// Copies the NUL-terminated text, reading at most kMaxRecordText + 1
// characters of it. False when no NUL comes within that: the text is too
// long for any frame.
bool copyRecordText(const char* record, RecordText& copy);

// The low 8 bits of what formatted extraction of an int in base 16 reads
// from a text holding just these two characters; 0 when nothing can be read.
std::uint8_t hexPairToByte(char first, char second);

enum class RecordBuild : std::uint8_t {
    Ok,              // the request is complete
    IncompletePair,  // a character is left after the last whole pair
    TooLong,         // the frame would not fit in 64 bytes
};

// Builds the whole FlashRecord request from the text: the start code is
// skipped, trailing CR and LF are dropped, the rest is read in pairs. Only
// an Ok request is complete and may be sent. A left-over character is
// reported as IncompletePair even when the pairs before it did not fit.
RecordBuild buildRecordRequest(Packet& request, const RecordText& text);

}  // namespace vellix
