// Binds this library build to the simulated backend.
#include <mutex>

#include "interface/call_guard.h"
#include "sim/platform_simulated.h"

const vellix::PlatformOps& vellix::boundPlatform() { return simulatedPlatform(); }

namespace {
// The simulated world is one object and not thread-safe: every export and
// control call of this library runs under this lock, one after the other.
// Constant-initialised, so that calls made while the library loads find it.
std::mutex callLock;
}  // namespace

void vellix::enterCall() { callLock.lock(); }
void vellix::leaveCall() noexcept { callLock.unlock(); }
