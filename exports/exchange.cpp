#include "exports/exchange.h"

#include <cstring>

namespace vellix {

ExchangeResult exchange(DeviceLink& link, const LinkContext& ctx, BootCommand command, const Packet& request,
                        Packet& reply) {
    ExchangeResult result{TransferOutcome::NoDevice, TransferOutcome::NoDevice, false};
    writeReport(link, ctx, request.bytes, &result.request);
    if (command == BootCommand::JumpToApplication) return result;

    // A failed write still reads: a device may have taken the report all the same.
    std::memset(&reply, 0, sizeof reply);
    const std::uint32_t limit = command == BootCommand::EraseFlash ? ctx.eraseReadTimeoutMs : ctx.readTimeoutMs;
    readReport(link, ctx, reply.bytes, limit, &result.reply);
    result.accepted = replyAccepted(command, reply);
    return result;
}

}  // namespace vellix
