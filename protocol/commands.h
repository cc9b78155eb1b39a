// The bootloader's commands and the one request / one reply exchange that
// carries each of them over a Found link.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/device_link.h"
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

// What one exchange came to. The exports reduce it to their results; the
// flasher reports it precisely.
struct ExchangeResult {
    TransferOutcome request;  // NoDevice when the link is not Found
    TransferOutcome reply;    // NoDevice also when no reply is read (the jump)
    bool accepted;            // erase / record: the reply echoes the command; version: it decodes to >= 5 bytes
};

// The request of a command that carries no data bytes.
void buildCommandRequest(Packet& request, BootCommand command);

// The FlashRecord request carrying one record's bytes as they stand (count,
// offset, type, data, checksum), whether they came from record text or were
// planned from a whole file. False when the frame does not fit in 64 bytes:
// such a request must not be sent.
bool buildRecordFrame(Packet& request, const std::uint8_t* record, std::size_t length);

// Sends the finished request and, unless the command is the jump, reads one
// reply into `reply` (zero-filled first) and judges it. The reply to an erase
// may take ctx.eraseReadTimeoutMs, any other ctx.readTimeoutMs. Works on any
// link, so a host can run many exchanges over one open device.
ExchangeResult exchange(DeviceLink& link, const LinkContext& ctx, BootCommand command, const Packet& request,
                        Packet& reply);

// The version bytes by position from the decoded reply: 0, 0, 0 when it
// decodes to fewer than 5 bytes; the third byte only from 6 on.
BootVersion decodeVersion(const Packet& reply);

}  // namespace vellix
