// Wires a build to a system without HID support: no device is ever present.
// With device/null/backend.cpp, the template for a new system's wiring.
#include "host/system.h"

namespace vellix::host {

const Backend& systemBackend() { return nullBackend(); }
flash::Clock systemClock() { return flash::realClock(); }
std::string portOf(const std::u16string&) { return ""; }
void enterSystem() {}
void leaveSystem() noexcept {}

}  // namespace vellix::host
