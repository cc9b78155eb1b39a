// Binds this library build to hidraw under /sys and /dev.
#include "device/platform.h"

const vellix::PlatformOps& vellix::boundPlatform() { return linuxPlatform(); }
