// Backend over the simulated HID world.
#include "sim/platform_simulated.h"

#include "sim/world.h"

namespace vellix {
namespace {

using sim::world;

const PlatformOps kOps{
    "simulated",
    [] { return world().loadHidLibrary(); },
    [](ModuleHandle m, const char* name) { return world().resolveHidFunction(m, name); },
    [](const Guid* g, std::uint32_t flags) { return world().getClassDevs(g, flags); },
    [](DevInfoSet s, const Guid* g, std::uint32_t i, InterfaceData* d) {
        return world().enumDeviceInterfaces(s, g, i, d);
    },
    [](DevInfoSet s, InterfaceData* d, void* detail, std::uint32_t size, std::uint32_t* required) {
        return world().getInterfaceDetail(s, d, detail, size, required);
    },
    [](DevInfoSet s) { return world().destroyDeviceInfoList(s); },
    // Its transfers are bounded like the Win32 backend's, so it opens the
    // interface as that one does.
    [](const char16_t* path, std::uint32_t access, std::uint32_t share, std::uint32_t disposition,
       std::uint32_t flags) { return world().createFile(path, access, share, disposition, flags | kFileFlagOverlapped); },
    [](OsHandle h, const std::uint8_t* r, std::uint32_t n, std::uint32_t t) { return world().writeFile(h, r, n, t); },
    [](OsHandle h, std::uint8_t* b, std::uint32_t n, std::uint32_t t) { return world().readFile(h, b, n, t); },
    [](OsHandle h) { return world().closeHandle(h); },
    nullptr,  // diagnosePresence
    nullptr,  // describePort
};

}  // namespace

const PlatformOps& simulatedPlatform() { return kOps; }

}  // namespace vellix
