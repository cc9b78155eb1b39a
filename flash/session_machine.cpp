#include "flash/session_machine.h"

#include <cstring>

namespace vellix::flash {
namespace {

BootCommand commandOf(StepKind kind) noexcept {
    switch (kind) {
        case StepKind::Erase: return BootCommand::EraseFlash;
        case StepKind::Record: return BootCommand::FlashRecord;
        case StepKind::Version: return BootCommand::GetVersion;
        case StepKind::Jump: return BootCommand::JumpToApplication;
    }
    return BootCommand::GetVersion;
}

// A frame that endFrame finished: SOH first, EOT at writePos. A step built
// from a record that did not fit, or never built at all, is not one.
bool sendable(const Packet& p) noexcept {
    return p.writePos < kPacketBytes && p.bytes[0] == kSoh && p.bytes[p.writePos] == kEot;
}

bool judge(StepKind kind, const Packet& reply) noexcept {
    if (kind == StepKind::Version) {
        std::uint8_t decoded[kPacketBytes];
        return unescapeReply(reply, decoded) >= 5;
    }
    return acceptReply(reply, code(commandOf(kind)));
}

}  // namespace

PlanStep commandStep(StepKind kind) noexcept {
    PlanStep step;
    step.kind = kind;
    if (kind == StepKind::Record) {
        step.request.writePos = kFrameOverflow;  // a record carries data: use the record's own frame
        return step;
    }
    buildCommandRequest(step.request, commandOf(kind));
    return step;
}

SessionMachine::SessionMachine(std::span<const PlanStep> plan, MachineOptions options) noexcept
    : plan_(plan), options_(options) {
    if (options_.window == 0) options_.window = 1;
    for (const PlanStep& s : plan_) {
        if (s.kind != StepKind::Record) continue;
        ++totals_.recordsTotal;
        totals_.bytesTotal += s.dataBytes;
    }
    decide();
}

Progress SessionMachine::progress() const noexcept {
    Progress p = totals_;
    p.recordsAcknowledged = report_.acknowledged;
    p.bytesAcknowledged = report_.dataBytes;
    return p;
}

std::uint32_t SessionMachine::timeoutOf(std::size_t step) const noexcept {
    switch (plan_[step].kind) {
        case StepKind::Erase: return options_.eraseTimeoutMs;
        case StepKind::Jump: return 0;
        case StepKind::Record:
        case StepKind::Version: break;
    }
    return options_.readTimeoutMs;
}

Action SessionMachine::sendAction(std::size_t step) const noexcept {
    const bool reply = plan_[step].kind != StepKind::Jump;
    return Action{reply ? ActionKind::Send : ActionKind::SendNoReply, &plan_[step].request, timeoutOf(step), step};
}

Action SessionMachine::peek() const noexcept {
    switch (phase_) {
        case Phase::ReadyToSend: return sendAction(handedOver_);
        case Phase::Writing: return Action{ActionKind::Pending, nullptr, 0, handedOver_ - 1};
        case Phase::Reading: {
            const std::size_t step = confirmed_ + answered_;
            return Action{ActionKind::Wait, nullptr, timeoutOf(step), step};
        }
        case Phase::Draining: return Action{ActionKind::Wait, nullptr, timeoutOf(handedOver_ - 1), handedOver_ - 1};
        case Phase::Finished: break;
    }
    return Action{};
}

Action SessionMachine::next() noexcept {
    const Action action = peek();
    if (phase_ == Phase::ReadyToSend) {
        startExchange(handedOver_, TransferOutcome::NoDevice);
        ++handedOver_;
        phase_ = Phase::Writing;
    }
    return action;
}

void SessionMachine::startExchange(std::size_t step, TransferOutcome request) noexcept {
    report_.last = StepExchange{};
    report_.last.step = step;
    report_.last.kind = step < plan_.size() ? plan_[step].kind : StepKind::Erase;
    report_.last.request = request;
}

void SessionMachine::decide() noexcept {
    // Nothing is in flight here: every step before confirmed_ is done.
    if (confirmed_ == plan_.size()) {
        if (cancelRequested_) {
            finish(StopReason::Cancelled, plan_.size());
        } else {
            finish(StopReason::Done, plan_.empty() ? 0 : plan_.size() - 1);
        }
        return;
    }
    const PlanStep& step = plan_[confirmed_];
    if (!sendable(step.request) || cancelRequested_) {
        startExchange(confirmed_, TransferOutcome::NoDevice);
        finish(sendable(step.request) ? StopReason::Cancelled : StopReason::Refused, confirmed_);
        return;
    }
    // Records travel in groups of up to `window`; anything else alone.
    groupEnd_ = confirmed_ + 1;
    if (step.kind == StepKind::Record)
        while (groupEnd_ < plan_.size() && groupEnd_ - confirmed_ < options_.window &&
               plan_[groupEnd_].kind == StepKind::Record && sendable(plan_[groupEnd_].request))
            ++groupEnd_;
    answered_ = 0;
    phase_ = Phase::ReadyToSend;
}

void SessionMachine::finish(StopReason reason, std::size_t at) noexcept {
    report_.reason = reason;
    report_.stoppedAt = at;
    report_.failedRecord.reset();
    if (reason != StopReason::Done && at < plan_.size() && plan_[at].kind == StepKind::Record)
        report_.failedRecord = plan_[at].index;
    // Whatever was handed over and not confirmed: the group that was in flight.
    report_.uncertainBegin = confirmed_;
    report_.uncertainEnd = handedOver_;
    phase_ = Phase::Finished;
}

void SessionMachine::confirmGroup() noexcept {
    for (std::size_t s = confirmed_; s < groupEnd_; ++s) {
        const PlanStep& step = plan_[s];
        if (step.kind == StepKind::Erase) report_.erased = true;
        if (step.kind == StepKind::Record) {
            ++report_.acknowledged;
            report_.dataBytes += step.dataBytes;
            report_.lastAcknowledged = step.index;
        }
    }
    confirmed_ = groupEnd_;
}

void SessionMachine::outOfStep() noexcept {
    std::size_t at = confirmed_;
    if (phase_ == Phase::Writing || phase_ == Phase::Draining) at = handedOver_ - 1;
    if (phase_ == Phase::Reading) at = confirmed_ + answered_;
    if (report_.last.step != at) startExchange(at, at < handedOver_ ? TransferOutcome::Done : TransferOutcome::NoDevice);
    // A failed write comes first: what follows it only confirms the doubt.
    finish(phase_ == Phase::Draining ? StopReason::TransferFailed : StopReason::OutOfStep, at);
}

void SessionMachine::written() noexcept {
    if (phase_ == Phase::Finished) return;
    if (phase_ != Phase::Writing) return outOfStep();
    const std::size_t s = handedOver_ - 1;
    report_.last.request = TransferOutcome::Done;
    if (plan_[s].kind == StepKind::Jump) {
        // Nothing answers the jump: written is all it can come to.
        report_.ran = true;
        confirmGroup();
        decide();
        return;
    }
    phase_ = handedOver_ < groupEnd_ ? Phase::ReadyToSend : Phase::Reading;
}

void SessionMachine::writeFailed(std::uint32_t code, bool timedOut) noexcept {
    if (phase_ == Phase::Finished) return;
    if (phase_ != Phase::Writing) return outOfStep();
    const std::size_t s = handedOver_ - 1;
    report_.last.request = timedOut ? TransferOutcome::TimedOut : TransferOutcome::Failed;
    report_.last.event = LinkEvent{LinkEventKind::WriteFailed, timedOut, code};
    // The device may have taken the report all the same. Alone in flight, its
    // reply is read once (and shown) but never taken as an acknowledgement;
    // with others in flight nothing tells which reply would be whose.
    if (plan_[s].kind != StepKind::Jump && s == confirmed_) {
        phase_ = Phase::Draining;
        return;
    }
    finish(StopReason::TransferFailed, s);
}

void SessionMachine::replyOutcome(TransferOutcome outcome, std::optional<LinkEvent> event) noexcept {
    const std::size_t s = phase_ == Phase::Draining ? handedOver_ - 1 : confirmed_ + answered_;
    if (report_.last.step != s) startExchange(s, TransferOutcome::Done);
    report_.last.reply = outcome;
    if (!report_.last.event) report_.last.event = event;
    finish(StopReason::TransferFailed, s);
}

void SessionMachine::replyArrived(const std::uint8_t (&bytes)[kPacketBytes]) noexcept {
    if (phase_ == Phase::Finished) return;
    if (phase_ != Phase::Reading && phase_ != Phase::Draining) return outOfStep();
    const std::size_t s = phase_ == Phase::Draining ? handedOver_ - 1 : confirmed_ + answered_;
    if (report_.last.step != s) startExchange(s, TransferOutcome::Done);
    StepExchange& e = report_.last;
    e.reply = TransferOutcome::Done;
    std::memcpy(e.received.bytes, bytes, kPacketBytes);
    e.received.writePos = 0;
    e.accepted = judge(plan_[s].kind, e.received);
    if (phase_ == Phase::Draining) return finish(StopReason::TransferFailed, s);

    if (plan_[s].kind == StepKind::Version) {
        // A version reply that does not decode is no reason to fail the flash.
        report_.versionRead = true;
        if (e.accepted) report_.version = decodeVersion(e.received);
    } else if (!e.accepted) {
        return finish(StopReason::Refused, s);
    }
    ++answered_;
    if (confirmed_ + answered_ < groupEnd_) return;
    confirmGroup();
    decide();
}

void SessionMachine::replyTimedOut(std::uint32_t code) noexcept {
    if (phase_ == Phase::Finished) return;
    if (phase_ != Phase::Reading && phase_ != Phase::Draining) return outOfStep();
    replyOutcome(TransferOutcome::TimedOut, LinkEvent{LinkEventKind::ReadFailed, true, code});
}

void SessionMachine::readFailed(std::uint32_t code) noexcept {
    if (phase_ == Phase::Finished) return;
    if (phase_ != Phase::Reading && phase_ != Phase::Draining) return outOfStep();
    replyOutcome(TransferOutcome::Failed, LinkEvent{LinkEventKind::ReadFailed, false, code});
}

void SessionMachine::cancel() noexcept {
    if (phase_ == Phase::Finished) return;
    cancelRequested_ = true;
    if (phase_ == Phase::ReadyToSend && handedOver_ == confirmed_) return decide();  // nothing in flight: now
    // The group ends with what has been handed over; its replies are still read.
    groupEnd_ = handedOver_;
    if (phase_ == Phase::ReadyToSend) phase_ = Phase::Reading;
}

}  // namespace vellix::flash
