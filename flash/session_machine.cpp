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

// A record after which the device's base for later data may differ: the
// extended segment and linear address records, and the end of file.
bool setsBase(const PlanStep& step) noexcept {
    if (step.kind != StepKind::Record || !sendable(step.request)) return false;
    std::uint8_t payload[kPacketBytes];  // command, count, offset (2), type, ...
    if (unescapeReply(step.request, payload) < 5) return false;
    return payload[4] == 0x01 || payload[4] == 0x02 || payload[4] == 0x04;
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
    if (options_.drainEvery == 0) options_.drainEvery = 1;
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
            const std::size_t step = confirmed_ + answered_;  // the oldest request in flight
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
        startExchange(handedOver_, Transfer::None);
        if (action.kind == ActionKind::Send) ++owed_;
        ++handedOver_;
        phase_ = Phase::Writing;
    }
    return action;
}

void SessionMachine::startExchange(std::size_t step, Transfer request) noexcept {
    report_.last = StepExchange{};
    report_.last.step = step;
    report_.last.kind = step < plan_.size() ? plan_[step].kind : StepKind::Erase;
    report_.last.request = request;
}

void SessionMachine::decide() noexcept {
    // A drain: nothing is in flight, every step before confirmed_ is done.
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
        startExchange(confirmed_, Transfer::None);
        finish(sendable(step.request) ? StopReason::Cancelled : StopReason::Refused, confirmed_);
        return;
    }
    // Records go out as one stretch up to the next drain: at most drainEvery
    // of them, ending with one that sets the base or before one that cannot
    // be sent. Anything else goes alone.
    stretchEnd_ = confirmed_ + 1;
    if (step.kind == StepKind::Record && !setsBase(step))
        while (stretchEnd_ < plan_.size() && stretchEnd_ - confirmed_ < options_.drainEvery &&
               plan_[stretchEnd_].kind == StepKind::Record && sendable(plan_[stretchEnd_].request)) {
            if (setsBase(plan_[stretchEnd_++])) break;
        }
    answered_ = 0;
    phase_ = Phase::ReadyToSend;
}

void SessionMachine::finish(StopReason reason, std::size_t at) noexcept {
    report_.reason = reason;
    report_.stoppedAt = at;
    report_.failedRecord.reset();
    if (reason != StopReason::Done && at < plan_.size() && plan_[at].kind == StepKind::Record)
        report_.failedRecord = plan_[at].index;
    // Whatever was handed over since the last drain, answered or not.
    report_.uncertainBegin = confirmed_;
    report_.uncertainEnd = handedOver_;
    bool any = false;
    for (std::size_t s = confirmed_; s < handedOver_; ++s) {
        if (plan_[s].kind != StepKind::Record) continue;
        if (!any) report_.uncertainRecordsFirst = plan_[s].index;
        report_.uncertainRecordsEnd = plan_[s].index + 1;
        any = true;
    }
    phase_ = Phase::Finished;
}

void SessionMachine::confirmAnswered() noexcept {
    for (std::size_t s = confirmed_; s < handedOver_; ++s) {
        const PlanStep& step = plan_[s];
        if (step.kind == StepKind::Erase) report_.erased = true;
        if (step.kind == StepKind::Record) {
            ++report_.acknowledged;
            report_.dataBytes += step.dataBytes;
            report_.lastAcknowledged = step.index;
        }
    }
    confirmed_ = handedOver_;
    answered_ = 0;
}

void SessionMachine::afterProgress() noexcept {
    if (inFlight() == 0) {
        // Every request handed over has its reply: a drain.
        confirmAnswered();
        if (confirmed_ == stretchEnd_) return decide();
        phase_ = Phase::ReadyToSend;
        return;
    }
    phase_ = handedOver_ < stretchEnd_ && inFlight() < options_.window ? Phase::ReadyToSend : Phase::Reading;
}

void SessionMachine::outOfStep() noexcept {
    std::size_t at = confirmed_;
    if (phase_ == Phase::Writing || phase_ == Phase::Draining) at = handedOver_ - 1;
    if (phase_ == Phase::Reading) at = confirmed_ + answered_;
    if (report_.last.step != at) startExchange(at, at < handedOver_ ? Transfer::Done : Transfer::None);
    // A failed write comes first: what follows it only confirms the doubt.
    finish(phase_ == Phase::Draining ? StopReason::TransferFailed : StopReason::OutOfStep, at);
}

void SessionMachine::written() noexcept {
    if (phase_ == Phase::Finished) return;
    if (phase_ != Phase::Writing) return outOfStep();
    const std::size_t s = handedOver_ - 1;
    report_.last.request = Transfer::Done;
    if (plan_[s].kind == StepKind::Jump) {
        // Nothing answers the jump: written is all it can come to.
        report_.ran = true;
        ++answered_;
    }
    afterProgress();
}

void SessionMachine::writeFailed(std::uint32_t code, bool timedOut) noexcept {
    if (phase_ == Phase::Finished) return;
    if (phase_ != Phase::Writing) return outOfStep();
    const std::size_t s = handedOver_ - 1;
    report_.last.request = timedOut ? Transfer::TimedOut : Transfer::Failed;
    report_.last.event = TransferEvent{TransferEventKind::WriteFailed, timedOut, code};
    // The device may have taken the report all the same. Alone in flight, its
    // reply is read once (and shown) but never taken as an acknowledgement;
    // with others in flight nothing tells which reply would be whose.
    if (plan_[s].kind != StepKind::Jump && s == confirmed_ + answered_) {
        phase_ = Phase::Draining;
        return;
    }
    finish(StopReason::TransferFailed, s);
}

void SessionMachine::replyOutcome(Transfer outcome, TransferEvent event) noexcept {
    const std::size_t s = phase_ == Phase::Draining ? handedOver_ - 1 : confirmed_ + answered_;
    if (report_.last.step != s) startExchange(s, Transfer::Done);
    report_.last.reply = outcome;
    if (!report_.last.event) report_.last.event = event;
    finish(StopReason::TransferFailed, s);
}

void SessionMachine::replyArrived(const std::uint8_t (&bytes)[kPacketBytes]) noexcept {
    if (phase_ == Phase::Finished) return;
    if (phase_ != Phase::Reading && phase_ != Phase::Draining) return outOfStep();
    const std::size_t s = phase_ == Phase::Draining ? handedOver_ - 1 : confirmed_ + answered_;
    if (report_.last.step != s) startExchange(s, Transfer::Done);
    StepExchange& e = report_.last;
    e.reply = Transfer::Done;
    --owed_;
    std::memcpy(e.received.bytes, bytes, kPacketBytes);
    e.received.writePos = 0;
    e.accepted = replyAccepted(commandOf(plan_[s].kind), e.received);
    if (phase_ == Phase::Draining) return finish(StopReason::TransferFailed, s);

    if (plan_[s].kind == StepKind::Version) {
        // A version reply that does not decode is no reason to fail the flash.
        report_.versionRead = true;
        if (e.accepted) report_.version = decodeVersion(e.received);
    } else if (!e.accepted) {
        return finish(StopReason::Refused, s);
    }
    ++answered_;
    afterProgress();
}

void SessionMachine::replyTimedOut(std::uint32_t code) noexcept {
    if (phase_ == Phase::Finished) return;
    if (phase_ != Phase::Reading && phase_ != Phase::Draining) return outOfStep();
    replyOutcome(Transfer::TimedOut, TransferEvent{TransferEventKind::ReadFailed, true, code});
}

void SessionMachine::readFailed(std::uint32_t code) noexcept {
    if (phase_ == Phase::Finished) return;
    if (phase_ != Phase::Reading && phase_ != Phase::Draining) return outOfStep();
    replyOutcome(Transfer::Failed, TransferEvent{TransferEventKind::ReadFailed, false, code});
}

void SessionMachine::cancel() noexcept {
    if (phase_ == Phase::Finished) return;
    cancelRequested_ = true;
    // Nothing more goes out; the replies in flight are still read, up to a drain.
    stretchEnd_ = handedOver_;
    if (phase_ == Phase::ReadyToSend) afterProgress();
}

}  // namespace vellix::flash
