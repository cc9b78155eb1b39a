// The platform backend over the simulated HID world (sim/world.h): the
// table of operations a simulated build binds instead of a system's own.
#pragma once

#include "device/platform.h"

namespace vellix {

const PlatformOps& simulatedPlatform();

}  // namespace vellix
