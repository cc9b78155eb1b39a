// What one build of the flash library binds (api/system_*.cpp): the system
// its sessions talk to, the clock they wait by, where a device sits, and
// the lock every call takes. Over a real system the lock does nothing and
// nothing here holds state; the simulated twin's system is one per process.
#pragma once

#include <string>

#include "device/platform.h"
#include "flash/session.h"

namespace vellix::api {

const PlatformOps& systemOps();
flash::Clock systemClock();

// The device's port as the system names it ("" when it tells none), for
// the device path a search gave. May throw std::bad_alloc.
std::string portOf(const std::u16string& path);

// Held by every call for its length (recursively: a progress callback may
// call in again).
void enterSystem();
void leaveSystem() noexcept;

class SystemScope {
public:
    SystemScope() { enterSystem(); }
    ~SystemScope() { leaveSystem(); }
    SystemScope(const SystemScope&) = delete;
    SystemScope& operator=(const SystemScope&) = delete;
};

}  // namespace vellix::api
