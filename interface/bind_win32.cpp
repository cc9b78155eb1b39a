// Binds this library build to the real Windows services.
#include "device/platform.h"
#include "interface/call_guard.h"

const vellix::PlatformOps& vellix::boundPlatform() { return win32Platform(); }

// Calls share nothing here: no lock.
void vellix::enterCall() {}
void vellix::leaveCall() noexcept {}
