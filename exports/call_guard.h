// What every export shares: the link context it runs with, and the guard that
// keeps any failure from passing into the host.
#pragma once

#include <cstdint>

#include "device/device_link.h"
#include "host/system.h"

namespace vellix {

// The exports' booleans go out as a full 32-bit 0 or 1. Callers that read the
// documented one-byte result see the same value as those that mistakenly
// read a 32-bit BOOL, so neither gets stray upper bits.
using AbiBool = std::uint32_t;

// The build's backend (host/system.h), the exports' own time limits, and
// the two failure messages on standard output.
LinkContext exportContext();

// Holds the build's call lock for the length of one call.
using CallScope = host::SystemScope;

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
