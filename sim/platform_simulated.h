// The simulated HID world (sim/world.h) as a system: its own backend
// (sim/backend.cpp), which a simulated build is wired to instead of a
// system's own, and its Windows face, the seam that the Win32 backend's
// search runs over in the tests of that search.
#pragma once

#include "device/backend.h"
#include "device/win32/calls.h"

namespace vellix {

const Backend& simulatedBackend();

const Win32Calls& simulatedPlatform();
// The Win32 backend's search over that face.
const Backend& simulatedSearchBackend();

}  // namespace vellix
