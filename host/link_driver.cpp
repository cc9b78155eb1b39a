#include "host/link_driver.h"

#include <optional>

namespace vellix::flash {

static_assert(kReadTimeoutMs == kReplyTimeoutMs && kEraseReadTimeoutMs == kEraseReplyTimeoutMs,
              "the link's limits are the protocol's");

namespace {

std::size_t usedLength(const std::uint8_t* bytes, std::size_t n) {
    while (n > 0 && bytes[n - 1] == 0) --n;
    return n;
}

// Keeps the link's last failure event for the machine and passes it on.
struct EventCapture {
    EventSink forward;
    std::optional<LinkEvent> last;

    static void report(void* user, const LinkEvent& event) {
        auto* self = static_cast<EventCapture*>(user);
        self->last = event;
        if (self->forward.report != nullptr) self->forward.report(self->forward.user, event);
    }
    std::uint32_t code() const { return last ? last->errorCode : 0; }
};

// A backend that throws has failed the transfer: the machine is told so,
// and nothing escapes into the host.
TransferOutcome write(DeviceLink& link, const LinkContext& ctx, const Packet& request) noexcept {
    TransferOutcome outcome = TransferOutcome::NoDevice;
    try {
        writeReport(link, ctx, request.bytes, &outcome);
    } catch (...) {
        outcome = TransferOutcome::Failed;
    }
    return outcome;
}

TransferOutcome read(DeviceLink& link, const LinkContext& ctx, std::uint8_t (&reply)[kPacketBytes],
                     std::uint32_t timeoutMs) noexcept {
    TransferOutcome outcome = TransferOutcome::NoDevice;
    try {
        readReport(link, ctx, reply, timeoutMs, &outcome);
    } catch (...) {
        outcome = TransferOutcome::Failed;
    }
    return outcome;
}

}  // namespace

LinkRun runOverLink(SessionMachine& machine, DeviceLink& link, const LinkContext& ctx,
                    const LinkDriverOptions& options) noexcept {
    EventCapture capture{ctx.events, std::nullopt};
    LinkContext local = ctx;
    local.events = EventSink{&EventCapture::report, &capture};
    FlashObserver* const observer = options.observer;
    const auto plan = machine.plan();
    LinkRun run;

    while (!machine.finished()) {
        const ActionKind ahead = machine.peek().kind;
        const bool sending = ahead == ActionKind::Send || ahead == ActionKind::SendNoReply;
        if (sending && options.cancel != nullptr && options.cancel->load()) {
            machine.cancel();
            continue;
        }
        const std::size_t confirmed = machine.confirmed();
        Progress progress = machine.progress();
        const Action action = machine.next();
        capture.last.reset();
        switch (action.kind) {
            case ActionKind::Send:
            case ActionKind::SendNoReply: {
                if (observer != nullptr)
                    observer->frame(Direction::Sent, action.request->bytes,
                                    static_cast<std::size_t>(action.request->writePos) + 1);
                ++run.requestsSent;
                const TransferOutcome outcome = write(link, local, *action.request);
                if (options.clock != nullptr) run.lastSentMs = options.clock->now();
                if (outcome == TransferOutcome::Done) {
                    machine.written();
                } else {
                    machine.writeFailed(capture.code(), outcome == TransferOutcome::TimedOut);
                }
                break;
            }
            case ActionKind::Wait: {
                std::uint8_t reply[kPacketBytes] = {};
                const TransferOutcome outcome = read(link, local, reply, action.timeoutMs);
                if (outcome == TransferOutcome::Done) {
                    ++run.repliesRead;
                    if (observer != nullptr) observer->frame(Direction::Received, reply, usedLength(reply, kPacketBytes));
                    machine.replyArrived(reply);
                } else if (outcome == TransferOutcome::TimedOut) {
                    machine.replyTimedOut(capture.code());
                } else {
                    machine.readFailed(capture.code());
                }
                break;
            }
            case ActionKind::Pending:  // every write above is told of at once: not reached
            case ActionKind::Done: break;
        }
        if (action.kind == ActionKind::Pending) break;
        if (observer == nullptr) continue;
        for (std::size_t s = confirmed; s < machine.confirmed(); ++s) {
            if (plan[s].kind != StepKind::Record) continue;
            ++progress.recordsAcknowledged;
            progress.bytesAcknowledged += plan[s].dataBytes;
            observer->recordAcknowledged(plan[s].index, progress);
        }
    }
    run.report = machine.report();
    return run;
}

const char* stillPendingAdvice(const StepExchange& e) noexcept {
    static_assert(kCancelWaitMs == 2'000, "the words below give the limit");
    if (!e.event || !e.event->timedOut || e.event->errorCode != kErrorTransferStillPending) return nullptr;
    return "the system did not end the cancelled transfer within 2 s: unplug the device and plug it in again";
}

}  // namespace vellix::flash
