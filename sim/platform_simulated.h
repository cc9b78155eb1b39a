// The simulated HID world (sim/world.h) as a system: its Windows face, the
// seam the Win32 backend's search runs over, and the backend over it that a
// simulated build binds instead of a system's own.
#pragma once

#include "device/backend.h"
#include "device/win32/calls.h"

namespace vellix {

const Win32Calls& simulatedPlatform();
const Backend& simulatedBackend();

}  // namespace vellix
