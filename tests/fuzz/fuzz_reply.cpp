// Reply packet -> acceptReply / unescapeReply / decodeVersion and the judge
// of a reply to each command, each against a plain reference. The packet's writePos is poisoned, so reading past
// position 63 is caught; the decoder's output area past its count must stay
// as it was.
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "protocol/commands.h"
#include "protocol/packet.h"
#include "reference.h"

using namespace vellix;
using namespace vellix::fuzz;

namespace {

// The reply's data bytes, read as a small state machine over the positions.
Bytes refUnescape(const std::uint8_t* bytes) {
    Bytes out;
    bool escaped = false;
    for (std::size_t i = 1; i < 64; ++i) {
        const std::uint8_t b = bytes[i];
        if (escaped) {
            out.push_back(b);
            escaped = false;
        } else if (b == 0x10) {
            escaped = true;  // a DLE at position 63 marks a byte that never came
        } else if (b == 0x04) {
            break;
        } else {
            out.push_back(b);
        }
    }
    return out;
}

// The opening: [DLE] SOH [DLE] command.
bool refAccept(const std::uint8_t* bytes, std::uint8_t command) {
    const std::uint8_t* p = bytes;
    if (*p == 0x10) ++p;
    if (*p++ != 0x01) return false;
    if (*p == 0x10) ++p;
    return *p == command;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto reply = std::make_unique<Packet>();
    std::memset(reply->bytes, 0, sizeof reply->bytes);  // a short read leaves the zero fill
    const std::uint8_t command = size > 64 ? data[64] : 0x02;
    std::memcpy(reply->bytes, data, size < 64 ? size : 64);
    ASAN_POISON_MEMORY_REGION(&reply->writePos, sizeof reply->writePos);

    FUZZ_CHECK(acceptReply(*reply, command) == refAccept(reply->bytes, command));

    std::uint8_t out[kPacketBytes];
    std::memset(out, 0xCC, sizeof out);
    const std::uint8_t count = unescapeReply(*reply, out);
    const Bytes want = refUnescape(reply->bytes);
    FUZZ_CHECK(count <= 63);
    FUZZ_CHECK(count == want.size());
    FUZZ_CHECK(std::equal(want.begin(), want.end(), out));
    for (std::size_t i = count; i < sizeof out; ++i) FUZZ_CHECK(out[i] == 0xCC);

    const BootVersion v = decodeVersion(*reply);
    FUZZ_CHECK(v.versionHigh == (want.size() >= 5 ? want[1] : 0));
    FUZZ_CHECK(v.versionLow == (want.size() >= 5 ? want[2] : 0));
    FUZZ_CHECK(v.versionExtra == (want.size() >= 6 ? want[3] : 0));

    // The version's reply is judged by what it decodes to, any other by its opening.
    for (const BootCommand c : {BootCommand::GetVersion, BootCommand::EraseFlash, BootCommand::FlashRecord}) {
        const bool accepted = c == BootCommand::GetVersion ? want.size() >= 5 : refAccept(reply->bytes, code(c));
        FUZZ_CHECK(replyAccepted(c, *reply) == accepted);
    }

    ASAN_UNPOISON_MEMORY_REGION(&reply->writePos, sizeof reply->writePos);
    return 0;
}
