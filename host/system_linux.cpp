// Wires a build to hidraw under /sys and /dev: the backend tells each
// device's USB port itself. Nothing is shared between calls: no lock.
#include "device/linux/hidraw.h"
#include "host/system.h"

namespace vellix::host {

const Backend& systemBackend() { return linuxBackend(); }
flash::Clock systemClock() { return flash::realClock(); }
std::string portOf(const std::u16string&) { return ""; }
void enterSystem() {}
void leaveSystem() noexcept {}

}  // namespace vellix::host
