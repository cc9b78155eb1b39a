// Wires a build to the simulated HID world (sim/world.h): its backend, its
// virtual clock, the ports its interfaces are given, and one process-wide
// lock, since the world is one object and not thread-safe.
#include <mutex>

#include "host/system.h"
#include "sim/platform_simulated.h"
#include "sim/world.h"

namespace vellix::host {
namespace {

// Constant-initialised, so that calls made while the library loads find it.
std::recursive_mutex callLock;

std::uint64_t worldNow(void*) {
    const auto guard = sim::world().lock();
    return sim::world().now();
}
void worldSleep(void*, std::uint32_t ms) {
    const auto guard = sim::world().lock();
    sim::world().advance(ms);
}

}  // namespace

const Backend& systemBackend() { return simulatedBackend(); }
flash::Clock systemClock() { return flash::Clock{nullptr, &worldNow, &worldSleep}; }

std::string portOf(const std::u16string& path) {
    char port[kMaxPathBytes];
    const auto guard = sim::world().lock();
    const std::uint32_t n = sim::world().describePort(path.c_str(), port, sizeof port);
    return n > 0 && n < sizeof port ? std::string(port, n) : std::string();
}

void enterSystem() { callLock.lock(); }
void leaveSystem() noexcept { callLock.unlock(); }

}  // namespace vellix::host
