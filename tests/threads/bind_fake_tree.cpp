// Wires a second build of libvellix.so to a fake sysfs and /dev, under the
// folder named by VELLIX_FAKE_TREE when the library is first called (tests
// only: the product's roots are fixed at /sys and /dev).
#include <cstdlib>
#include <string>

#include "device/linux/hidraw.h"
#include "host/system.h"

namespace {

vellix::hidraw::Roots gFakeRoots{"", ""};

bool fillRoots() {
    const char* tree = std::getenv("VELLIX_FAKE_TREE");
    static const std::string sys = std::string(tree ? tree : "") + "/sys";
    static const std::string dev = std::string(tree ? tree : "") + "/dev";
    gFakeRoots = vellix::hidraw::Roots{sys.c_str(), dev.c_str()};
    return true;
}

}  // namespace

namespace vellix::host {

const Backend& systemBackend() {
    static const bool filled = fillRoots();  // once, whichever thread calls first
    (void)filled;
    static const LinuxBackend backend{gFakeRoots};
    return backend;
}
flash::Clock systemClock() { return flash::realClock(); }
std::string portOf(const std::u16string&) { return ""; }

// As in the product: calls share nothing, no lock.
void enterSystem() {}
void leaveSystem() noexcept {}

}  // namespace vellix::host
