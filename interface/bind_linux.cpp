// Binds this library build to hidraw under /sys and /dev.
#include "device/platform.h"
#include "interface/call_guard.h"

const vellix::PlatformOps& vellix::boundPlatform() { return linuxPlatform(); }

// Calls share nothing here: no lock.
void vellix::enterCall() {}
void vellix::leaveCall() noexcept {}
