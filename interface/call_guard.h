// What every export shares: the link context it runs with, and the guard that
// keeps any failure from passing into the host.
#pragma once

#include <cstdint>

#include "device/device_link.h"

namespace vellix {

// The exports' booleans go out as a full 32-bit 0 or 1. Callers that read the
// documented one-byte result see the same value as those that mistakenly
// read a 32-bit BOOL, so neither gets stray upper bits.
using AbiBool = std::uint32_t;

// Bound backend, the exports' own time limits, and the two failure messages
// on standard output.
LinkContext exportContext();

// The build's call lock, bound with its backend (interface/bind_*.cpp). The
// simulated library takes one process-wide lock, since every call goes into
// the one simulated world; over a real system each call has its own link and
// nothing is shared, so these do nothing and no call waits for another.
void enterCall();
void leaveCall() noexcept;

// Holds the call lock for the length of one call.
class CallScope {
public:
    CallScope() { enterCall(); }
    ~CallScope() { leaveCall(); }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
};

// Runs body; whatever escapes it becomes `failure`.
template <class R, class Body>
R guarded(R failure, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

}  // namespace vellix
