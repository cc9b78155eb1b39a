// The simulated HID world (sim/world.h) as a system of its own: the backend
// a simulated build is wired to instead of a system's own (host/system_simulated.cpp).
#pragma once

#include "device/backend.h"

namespace vellix {

const Backend& simulatedBackend();

}  // namespace vellix
