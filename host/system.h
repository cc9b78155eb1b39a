// The one place that wires a build to its system (host/system_*.cpp, one
// module per system; a product links exactly one): the backend its devices
// are reached through, the clock its waits keep, where a device is plugged
// in, and the lock every call takes. The exports, the flash library and the
// flasher all take their system from here.
#pragma once

#include <string>

#include "device/backend.h"
#include "host/link_driver.h"

namespace vellix::host {

const Backend& systemBackend();
flash::Clock systemClock();

// The device's port as the system names it ("" when it tells none), for a
// device path that a listing gave without one. May throw std::bad_alloc.
std::string portOf(const std::u16string& path);

// Held by every call for its length, recursively (a progress callback may
// call in again). Over a real system each call has its own link and nothing
// is shared, so it does nothing; a simulated world is one per process.
void enterSystem();
void leaveSystem() noexcept;

class SystemScope {
public:
    SystemScope() { enterSystem(); }
    ~SystemScope() { leaveSystem(); }
    SystemScope(const SystemScope&) = delete;
    SystemScope& operator=(const SystemScope&) = delete;
};

}  // namespace vellix::host
