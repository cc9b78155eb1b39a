#include "tests/win32_seam/windows_face.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "device/win32/backend.h"
#include "sim/world.h"

namespace vellix {
namespace {

using sim::handleText;
using sim::InterfaceFaults;
using sim::InterfaceId;
using sim::InterfaceSpec;
using sim::kHidGuid;
using sim::World;
using sim::world;

const auto kHidModule = reinterpret_cast<ModuleHandle>(std::uintptr_t{0x5E110000});

std::string guidText(const Guid* g) { return g != nullptr && *g == kHidGuid ? "HID" : "another class"; }

// Every call holds the world's lock: several host threads may use it at once.
template <class F>
auto locked(F&& f) {
    const auto guard = world().lock();
    return f();
}

void VELLIX_HIDAPI simGetHidGuid(Guid* guid);
std::uint8_t VELLIX_HIDAPI simGetAttributes(OsHandle handle, HidAttributes* attributes);

ModuleHandle loadHidLibrary(World& w) {
    w.logCall("LoadLibrary", "HID.DLL");
    return w.system.hidLibraryMissing ? nullptr : kHidModule;
}

HidProc resolveHidFunction(World& w, ModuleHandle module, const char* name) {
    w.logCall("GetProcAddress", name);
    if (module != kHidModule) {
        w.violations.push_back("GetProcAddress on a module that was not loaded");
        return nullptr;
    }
    if (std::strcmp(name, "HidD_GetHidGuid") == 0 && !w.system.hidClassFunctionMissing)
        return reinterpret_cast<HidProc>(&simGetHidGuid);
    if (std::strcmp(name, "HidD_GetAttributes") == 0 && !w.system.getAttributesMissing)
        return reinterpret_cast<HidProc>(&simGetAttributes);
    return nullptr;
}

void getHidGuid(World& w, Guid* guid) {
    w.logCall("HidD_GetHidGuid");
    *guid = kHidGuid;
}

std::uint8_t getAttributes(World& w, OsHandle handle, HidAttributes* attributes) {
    w.logCall("HidD_GetAttributes", handleText(handle));
    const std::optional<InterfaceId> id = w.interfaceBehind(handle);
    if (!id || !w.present(*id) || w.settings(*id).faults.attributesFail) return 0;
    const InterfaceSpec& settings = w.settings(*id);
    if (attributes->size != kAttributesSize) {
        w.violations.push_back("HidD_GetAttributes with Size " + std::to_string(attributes->size));
        return 0;
    }
    attributes->vendorId = settings.vendorId;
    attributes->productId = settings.productId;
    attributes->versionNumber = settings.versionNumber;
    return 1;
}


DevInfoSet getClassDevs(World& w, const Guid* classGuid, std::uint32_t flags) {
    char flagsText[16];
    std::snprintf(flagsText, sizeof flagsText, "%#x", flags);
    const std::uint64_t entry = w.logCall("SetupDiGetClassDevsW", guidText(classGuid) + ", " + flagsText);
    if (w.system.classDevsFails) {
        w.logCallResult(entry, invalidHandle());
        return invalidHandle();
    }
    if (flags != (kDigcfPresent | kDigcfDeviceInterface))
        w.violations.push_back("SetupDiGetClassDevsW with flags " + std::to_string(flags));
    std::vector<InterfaceId> members;
    if (*classGuid == kHidGuid)
        for (InterfaceId id = 0; id < w.interfaceCount(); ++id)
            if (w.present(id)) members.push_back(id);
    DevInfoSet set = w.openListing(std::move(members));
    try {
        w.logCallResult(entry, set);
    } catch (...) {
        w.closeListing(set);
        throw;
    }
    return set;
}

std::int32_t enumDeviceInterfaces(World& w, DevInfoSet set, const Guid* classGuid, std::uint32_t index,
                                  InterfaceData* data) {
    w.logCall("SetupDiEnumDeviceInterfaces", handleText(set) + ", " + guidText(classGuid) + ", " + std::to_string(index));
    const std::vector<InterfaceId>* members = w.listing(set);
    if (members == nullptr) return 0;
    if (data->cbSize != kInterfaceDataSize) {
        w.violations.push_back("SetupDiEnumDeviceInterfaces with cbSize " + std::to_string(data->cbSize));
        return 0;
    }
    if (!(*classGuid == kHidGuid) || index >= members->size()) return 0;
    data->interfaceClassGuid = kHidGuid;
    data->flags = 1;  // SPINT_ACTIVE
    data->reserved = (*members)[index] + 1;
    return 1;
}

std::int32_t getInterfaceDetail(World& w, DevInfoSet set, InterfaceData* data, void* detail, std::uint32_t detailSize,
                                       std::uint32_t* required) {
    w.logCall("SetupDiGetDeviceInterfaceDetailW",
        handleText(set) + (detail == nullptr ? ", size query" : ", fill " + std::to_string(detailSize) + " bytes"));
    if (w.listing(set) == nullptr || data->reserved == 0 || data->reserved > w.interfaceCount()) return 0;
    const InterfaceSpec& settings = w.settings(static_cast<InterfaceId>(data->reserved - 1));
    const InterfaceFaults& f = settings.faults;
    const auto trueSize = static_cast<std::uint32_t>(kDetailPathOffset + 2 * (settings.path.size() + 1));

    if (detail == nullptr) {
        if (!f.detailSizeFails && required != nullptr) *required = f.detailSizeOverride ? f.detailSizeOverride : trueSize;
        return 0;  // a size query always "fails" with ERROR_INSUFFICIENT_BUFFER
    }
    if (f.detailFillFails) return 0;
    std::uint32_t cbSize;
    std::memcpy(&cbSize, detail, sizeof cbSize);
    if (cbSize != kDetailFixedSize) {
        w.violations.push_back("SetupDiGetDeviceInterfaceDetailW with cbSize " + std::to_string(cbSize));
        return 0;
    }
    auto* out = static_cast<unsigned char*>(detail) + kDetailPathOffset;
    if (f.detailUnterminated) {
        // A misbehaving system: path characters up to the very end, no NUL.
        for (std::uint32_t i = 0; i + 1 < detailSize - kDetailPathOffset; i += 2) {
            const char16_t c = settings.path.empty() ? u'x' : settings.path[(i / 2) % settings.path.size()];
            std::memcpy(out + i, &c, 2);
        }
        return 1;
    }
    if (detailSize < trueSize) {
        if (required != nullptr) *required = trueSize;
        return 0;
    }
    std::memcpy(out, settings.path.c_str(), 2 * (settings.path.size() + 1));
    if (required != nullptr) *required = trueSize;
    return 1;
}

std::int32_t destroyDeviceInfoList(World& w, DevInfoSet set) {
    w.logCall("SetupDiDestroyDeviceInfoList", handleText(set));
    return w.closeListing(set) ? 1 : 0;
}


// HID.DLL's functions, called through the pointers the search resolved:
// under the world's lock, as every other call.
void VELLIX_HIDAPI simGetHidGuid(Guid* guid) {
    locked([&] { getHidGuid(world(), guid); });
}
std::uint8_t VELLIX_HIDAPI simGetAttributes(OsHandle handle, HidAttributes* attributes) {
    return locked([&] { return getAttributes(world(), handle, attributes); });
}

const Win32Calls kOps{
    "simulated",
    [] { return locked([] { return loadHidLibrary(world()); }); },
    [](ModuleHandle m, const char* name) { return locked([&] { return resolveHidFunction(world(), m, name); }); },
    [](const Guid* g, std::uint32_t flags) { return locked([&] { return getClassDevs(world(), g, flags); }); },
    [](DevInfoSet s, const Guid* g, std::uint32_t i, InterfaceData* d) {
        return locked([&] { return enumDeviceInterfaces(world(), s, g, i, d); });
    },
    [](DevInfoSet s, InterfaceData* d, void* detail, std::uint32_t size, std::uint32_t* required) {
        return locked([&] { return getInterfaceDetail(world(), s, d, detail, size, required); });
    },
    [](DevInfoSet s) { return locked([&] { return destroyDeviceInfoList(world(), s); }); },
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
