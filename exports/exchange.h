// The one request / one reply exchange that carries each export's command
// over a Found link.
#pragma once

#include "device/device_link.h"
#include "protocol/commands.h"
#include "protocol/packet.h"

namespace vellix {

// What one exchange came to; the exports reduce it to their results.
struct ExchangeResult {
    TransferOutcome request;  // NoDevice when the link is not Found
    TransferOutcome reply;    // NoDevice also when no reply is read (the jump)
    bool accepted;            // replyAccepted's word on what was read
};

// Sends the finished request and, unless the command is the jump, reads one
// reply into `reply` (zero-filled first) and judges it. The reply to an erase
// may take ctx.eraseReadTimeoutMs, any other ctx.readTimeoutMs.
ExchangeResult exchange(DeviceLink& link, const LinkContext& ctx, BootCommand command, const Packet& request,
                        Packet& reply);

}  // namespace vellix
