// Binds this library build to the null backend.
#include "device/platform.h"

const vellix::PlatformOps& vellix::boundPlatform() { return nullPlatform(); }
