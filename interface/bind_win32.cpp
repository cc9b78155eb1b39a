// Binds this library build to the real Windows services.
#include "device/platform.h"

const vellix::PlatformOps& vellix::boundPlatform() { return win32Platform(); }
