#include "protocol/commands.h"

namespace vellix {

void buildCommandRequest(Packet& request, BootCommand command) {
    // Four commands without data always fit; the results need no checking.
    beginFrame(request, code(command));
    appendCrc(request);
    endFrame(request);
}

bool buildRecordFrame(Packet& request, const std::uint8_t* record, std::size_t length) {
    beginFrame(request, code(BootCommand::FlashRecord));
    // Once a byte does not fit, every later step fails too: the frame is never finished.
    for (std::size_t i = 0; i < length; ++i) appendByte(request, record[i]);
    appendCrc(request);
    return endFrame(request);
}

bool replyAccepted(BootCommand command, const Packet& reply) {
    if (command == BootCommand::GetVersion) {
        std::uint8_t decoded[kPacketBytes];
        return unescapeReply(reply, decoded) >= 5;
    }
    return acceptReply(reply, code(command));
}

BootVersion decodeVersion(const Packet& reply) {
    std::uint8_t out[kPacketBytes];
    const std::uint8_t count = unescapeReply(reply, out);
    BootVersion v{0, 0, 0};
    if (count >= 5) {
        v.versionHigh = out[1];
        v.versionLow = out[2];
    }
    if (count >= 6) v.versionExtra = out[3];
    return v;
}

}  // namespace vellix
