// Wires the unit tests' exports to the Win32 backend's own search over the
// simulated world's Windows face (tests/win32_seam/windows_face.h), so that every
// golden call log and failure row of Vellix.dll's search runs natively.
#include <mutex>

#include "sim/simulated_world.h"
#include "host/system.h"
#include "tests/win32_seam/windows_face.h"

namespace vellix::host {
namespace {

std::recursive_mutex callLock;

}  // namespace

const Backend& systemBackend() { return simulatedSearchBackend(); }
flash::Clock systemClock() { return worldClock(); }
std::string portOf(const std::u16string& path) { return worldPortOf(path); }
void enterSystem() { callLock.lock(); }
void leaveSystem() noexcept { callLock.unlock(); }

}  // namespace vellix::host
