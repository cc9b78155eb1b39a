// Vellix.dll's device search, as Windows is asked for it: HID.DLL loaded
// and its two functions resolved, the HID class's interface set walked
// with SetupAPI, each interface opened twice and its attributes read. It
// runs over the seam (device/win32/calls.h), so that a test drives every
// row of it with a system of its own.
#pragma once

#include <cstdint>

#include "device/backend.h"
#include "device/win32/calls.h"

namespace vellix::win32 {

// Exactly these eight fields, in this order. A handle field uses zero for none.
struct DeviceLink {
    std::int32_t hidLoaded;
    ModuleHandle hidModule;
    GetAttributesFn getAttributes;
    GetHidGuidFn getHidGuid;
    Guid hidGuid;
    OsHandle writeHandle;
    OsHandle readHandle;
    std::int32_t deviceFound;
};

// Fresh link, HID support loaded and its two functions resolved.
void openLink(DeviceLink& link, const Win32Calls& calls);

// Opens both handles on the first interface reading `id`, or (path not
// null) on the one whose device path is `path` exactly. 1 when found, else
// 0 with no handle open.
std::int32_t findDevice(DeviceLink& link, const Win32Calls& calls, DeviceId id, const char16_t* path = nullptr);

// What a pass over the system's HID interfaces does with each of them.
struct InterfaceVisitor {
    // The interface's device path, NUL-terminated; true ends the pass.
    bool (*visit)(void* user, const char16_t* path);
    // When the system throws: runs before the interface set is destroyed,
    // and must release whatever visit left open. May be null.
    void (*abandon)(void* user);
    void* user;
};

// The one pass over the HID interfaces that findDevice and searchDevices
// make, on a link whose HID support is loaded: the interface set of the HID
// class, each entry's detail read into a buffer of its own (an entry whose
// size no record could have is passed over), its path handed to the visitor,
// then the set destroyed. A system's exception goes on to the caller, the
// set destroyed and the visitor's abandon run first. Returns the entries
// the system listed.
std::uint32_t walkInterfaces(DeviceLink& link, const Win32Calls& calls, const InterfaceVisitor& visitor);

// Every interface reading `id`: each opened once, its attributes read,
// closed. Leaves no handle or set open, also when the system throws.
DeviceSearch searchDevices(const Win32Calls& calls, DeviceId id, ListedDevice* out, std::uint32_t capacity);

// One CreateFileW on an interface, as the search opens it: read and write
// access, shared read and write, OPEN_EXISTING, no flags of its own.
OsHandle openInterface(const Win32Calls& calls, const char16_t* path);

// The field is cleared before the close: a close that fails, or throws, is
// never tried again, since closing twice could close another handle.
void closeIfOpen(const Win32Calls& calls, OsHandle& handle);

}  // namespace vellix::win32
