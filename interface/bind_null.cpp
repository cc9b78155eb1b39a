// Binds this library build to the null backend.
#include "device/platform.h"
#include "interface/call_guard.h"

const vellix::PlatformOps& vellix::boundPlatform() { return nullPlatform(); }

// Calls share nothing here: no lock.
void vellix::enterCall() {}
void vellix::leaveCall() noexcept {}
