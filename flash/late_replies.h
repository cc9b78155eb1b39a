// The replies a command stopped without. A request left unanswered (a
// time-out, a failed transfer, a refusal or a failure with others in
// flight) may still be answered, and a reply names no request: read by the
// next command, it would be taken for that command's own, and every reply
// after it matched one request off. So nothing more goes over that link
// until every owed reply has been read and dropped, or until the owed
// requests' reply limit has passed, counted from when the last of them was
// sent. The limit is that of their kind (the erase's for an erase), the
// longer of the one they went out under and the one the next command runs
// under: a host that lengthens a limit after a time-out says that such a
// reply may take that long.
//
// No I/O and no clock: the host reads the link, and gives the time on its
// own clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "flash/session_machine.h"

namespace vellix::flash {

class LateReplies {
public:
    // After a command: what its machine left owed, its last request handed
    // over at sentMs. A machine that sent nothing leaves the debt as it was.
    void owe(const SessionMachine& machine, std::uint64_t sentMs) noexcept;
    // Before the next command sends: how long to wait for the next owed
    // reply; nullopt once none is owed or its time has passed.
    std::optional<std::uint32_t> wait(std::uint64_t nowMs, const MachineOptions& limits) const noexcept;
    // One owed reply came, and was dropped.
    void arrived() noexcept;
    // The wait ran out, the link failed or it was closed: none is waited for.
    void forget() noexcept { owed_ = 0; }
    std::size_t owed() const noexcept { return owed_; }

private:
    std::size_t owed_ = 0;
    std::uint64_t sentMs_ = 0;
    bool erase_ = false;
    std::uint32_t limitMs_ = 0;
};

}  // namespace vellix::flash
