// A system without HID support. Every library build works over it: the link
// finds nothing, sends nothing and prints nothing. Copy this file to start a
// new backend.
#include "device/platform.h"

namespace vellix {
namespace {

const PlatformOps kOps{
    "none",
    []() -> ModuleHandle { return nullptr; },
    [](ModuleHandle, const char*) -> HidProc { return nullptr; },
    [](const Guid*, std::uint32_t) -> DevInfoSet { return invalidHandle(); },
    [](DevInfoSet, const Guid*, std::uint32_t, InterfaceData*) -> std::int32_t { return 0; },
    [](DevInfoSet, InterfaceData*, void*, std::uint32_t, std::uint32_t*) -> std::int32_t { return 0; },
    [](DevInfoSet) -> std::int32_t { return 0; },
    [](const char16_t*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) -> OsHandle {
        return invalidHandle();
    },
    [](OsHandle, const std::uint8_t*, std::uint32_t, std::uint32_t) {
        return TransferResult{TransferStatus::Failed, 0, 6};
    },
    [](OsHandle, std::uint8_t*, std::uint32_t, std::uint32_t) { return TransferResult{TransferStatus::Failed, 0, 6}; },
    [](OsHandle) -> std::int32_t { return 0; },
    nullptr,  // diagnosePresence: nothing to tell
    nullptr,  // describePort
    nullptr,  // portOccupied
};

}  // namespace

const PlatformOps& nullPlatform() { return kOps; }

}  // namespace vellix
