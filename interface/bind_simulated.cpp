// Binds this library build to the simulated backend.
#include "device/platform.h"

const vellix::PlatformOps& vellix::boundPlatform() { return simulatedPlatform(); }
