// Backend over the simulated HID world.
#include "sim/platform_simulated.h"

#include "device/win32/backend.h"
#include "sim/world.h"

namespace vellix {
namespace {

using sim::world;

// Every call holds the world's lock: several host threads may use it at once.
template <class F>
auto locked(F&& f) {
    const auto guard = world().lock();
    return f();
}

const Win32Calls kOps{
    "simulated",
    [] { return locked([] { return world().loadHidLibrary(); }); },
    [](ModuleHandle m, const char* name) { return locked([&] { return world().resolveHidFunction(m, name); }); },
    [](const Guid* g, std::uint32_t flags) { return locked([&] { return world().getClassDevs(g, flags); }); },
    [](DevInfoSet s, const Guid* g, std::uint32_t i, InterfaceData* d) {
        return locked([&] { return world().enumDeviceInterfaces(s, g, i, d); });
    },
    [](DevInfoSet s, InterfaceData* d, void* detail, std::uint32_t size, std::uint32_t* required) {
        return locked([&] { return world().getInterfaceDetail(s, d, detail, size, required); });
    },
    [](DevInfoSet s) { return locked([&] { return world().destroyDeviceInfoList(s); }); },
    // Its transfers are bounded like the Win32 backend's, so it opens the
    // interface as that one does.
    [](const char16_t* path, std::uint32_t access, std::uint32_t share, std::uint32_t disposition,
       std::uint32_t flags) {
        return locked([&] { return world().createFile(path, access, share, disposition, flags | kFileFlagOverlapped); });
    },
    [](OsHandle h, const std::uint8_t* r, std::uint32_t n, std::uint32_t t) {
        return locked([&] { return world().writeFile(h, r, n, t); });
    },
    [](OsHandle h, std::uint8_t* b, std::uint32_t n, std::uint32_t t) {
        return locked([&] { return world().readFile(h, b, n, t); });
    },
    [](OsHandle h) { return locked([&] { return world().closeHandle(h); }); },
    nullptr,  // diagnosePresence
    [](const char16_t* path, char* out, std::uint32_t size) {
        return locked([&] { return world().describePort(path, out, size); });
    },
    [](const char* port) { return locked([&] { return world().portOccupied(port); }); },
};

}  // namespace

const Win32Calls& simulatedPlatform() { return kOps; }

const Backend& simulatedSearchBackend() {
    static const Win32Backend backend{kOps};
    return backend;
}

}  // namespace vellix
