// Wires a build to the Windows HID and device-setup services; the backend's
// listing tells each device's port as the configuration manager knows it
// (device/win32/ports.h), and the exports, which never list, never ask.
// Nothing is shared between calls: no lock.
#include "device/win32/backend.h"
#include "host/system.h"

namespace vellix::host {

const Backend& systemBackend() { return win32Backend(); }
flash::Clock systemClock() { return flash::realClock(); }
std::string portOf(const std::u16string&) { return ""; }
void enterSystem() {}
void leaveSystem() noexcept {}

}  // namespace vellix::host
