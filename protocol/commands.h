// The bootloader's commands: their requests, how long a reply may take, and
// whether a reply answers its request. No I/O: a host moves the frames.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/packet.h"

namespace vellix {

enum class BootCommand : std::uint8_t {
    GetVersion = 0x01,
    EraseFlash = 0x02,
    FlashRecord = 0x03,
    JumpToApplication = 0x05,
};

constexpr std::uint8_t code(BootCommand c) { return static_cast<std::uint8_t>(c); }

struct BootVersion {
    std::uint8_t versionHigh;
    std::uint8_t versionLow;
    std::uint8_t versionExtra;
};

// How long a reply may take unless a host sets its own limits. A device
// that never answers must not hold the host forever; an erase may take much
// longer than any other command.
inline constexpr std::uint32_t kReplyTimeoutMs = 10'000;
inline constexpr std::uint32_t kEraseReplyTimeoutMs = 60'000;

// The request of a command that carries no data bytes.
void buildCommandRequest(Packet& request, BootCommand command);

// The FlashRecord request carrying one record's bytes as they stand (count,
// offset, type, data, checksum), whether they came from record text or were
// planned from a whole file. False when the frame does not fit in 64 bytes:
// such a request must not be sent.
bool buildRecordFrame(Packet& request, const std::uint8_t* record, std::size_t length);

// Whether `reply` answers a request of `command`: the version's when it
// decodes to at least 5 bytes (three version bytes and the CRC), any other
// when it echoes the command (acceptReply). The one judge of every reply.
bool replyAccepted(BootCommand command, const Packet& reply);

// The version bytes by position from the decoded reply: 0, 0, 0 when it
// decodes to fewer than 5 bytes; the third byte only from 6 on.
BootVersion decodeVersion(const Packet& reply);

}  // namespace vellix
