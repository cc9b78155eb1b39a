// Shows the library at work without hardware: asks for the bootloader with
// no device present, then with a simulated one attached.
#include <cstdio>
#include <memory>

#include "sim/world.h"
#include "vellix/vellix.h"

int main() {
    using namespace vellix::sim;
    world().reset();
    std::printf("DLL_IsDeviceConnected without a device: %d\n", DLL_IsDeviceConnected());
    world().attachBootloader(std::make_shared<ScriptedDevice>());
    std::printf("DLL_IsDeviceConnected with a device: %d\n", DLL_IsDeviceConnected());
    std::printf("handles left open: %zu\n", world().openHandleCount());
    return 0;
}
