// Binds the flash library to hidraw under /sys and /dev, and the ports
// sysfs tells. Nothing is shared between calls: no lock.
#include "api/system.h"
#include "api/usb_port_linux.h"

namespace vellix::api {

const PlatformOps& systemOps() { return linuxPlatform(); }
flash::Clock systemClock() { return flash::realClock(); }
std::string portOf(const std::u16string& path) { return usbPortOf(hidraw::kSystemRoots, flash::toUtf8(path)); }
void enterSystem() {}
void leaveSystem() noexcept {}

}  // namespace vellix::api
