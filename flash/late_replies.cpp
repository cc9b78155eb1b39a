#include "flash/late_replies.h"

#include <algorithm>

namespace vellix::flash {

void LateReplies::owe(const SessionMachine& machine, std::uint64_t sentMs) noexcept {
    if (machine.handedOver() == 0) return;
    owed_ = machine.repliesOwed();
    if (owed_ == 0) return;
    // The owed requests are the latest ones handed over, and all of one
    // limit: the erase and the version travel alone.
    const std::size_t last = machine.handedOver() - 1;
    sentMs_ = sentMs;
    erase_ = machine.plan()[last].kind == StepKind::Erase;
    limitMs_ = machine.timeoutOf(last);
}

std::optional<std::uint32_t> LateReplies::wait(std::uint64_t nowMs, const MachineOptions& limits) const noexcept {
    if (owed_ == 0) return std::nullopt;
    const std::uint64_t limit = std::max(limitMs_, erase_ ? limits.eraseTimeoutMs : limits.readTimeoutMs);
    const std::uint64_t until = sentMs_ + limit;
    if (nowMs >= until) return std::nullopt;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(until - nowMs, UINT32_MAX));
}

void LateReplies::arrived() noexcept {
    if (owed_ > 0) --owed_;
}

}  // namespace vellix::flash
