// Binds the flash library to hidraw under /sys and /dev; the backend tells
// each device's USB port itself (describePort). Nothing is shared between
// calls: no lock.
#include "api/system.h"

namespace vellix::api {

const PlatformOps& systemOps() { return linuxPlatform(); }
flash::Clock systemClock() { return flash::realClock(); }
std::string portOf(const std::u16string&) { return ""; }
void enterSystem() {}
void leaveSystem() noexcept {}

}  // namespace vellix::api
