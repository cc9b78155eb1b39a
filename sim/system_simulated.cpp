// Wires a build to the simulated HID world (sim/world.h): its own backend,
// its virtual clock, the ports its interfaces are given, and one
// process-wide lock, since the world is one object and not thread-safe.
#include <mutex>

#include "sim/simulated_world.h"
#include "host/system.h"
#include "sim/backend.h"

namespace vellix::host {
namespace {

// Constant-initialised, so that calls made while the library loads find it.
std::recursive_mutex callLock;

}  // namespace

const Backend& systemBackend() { return simulatedBackend(); }
flash::Clock systemClock() { return worldClock(); }
std::string portOf(const std::u16string& path) { return worldPortOf(path); }
void enterSystem() { callLock.lock(); }
void leaveSystem() noexcept { callLock.unlock(); }

}  // namespace vellix::host
