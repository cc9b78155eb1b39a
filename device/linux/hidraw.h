// The Linux backend: the platform operations over hidraw.
//
// The link's algorithm is kept as it is: the "interface set" is the list of
// hidraw nodes under <sysfs>/class/hidraw whose <dev>/hidrawN is the device
// sysfs names (the same device number), a node's "device path" is
// <dev>/hidrawN, opening it gives a file descriptor (close-on-exec, never 0,
// 1 or 2: no standard stream), and the attributes come from HIDIOCGRAWINFO.
// Every sysfs file is read without blocking and at most one page of it, so
// no tree can hold a search.
//
// Where sysfs and /dev live is a parameter, so that a test can point a
// backend instance at a tree of its own. The operations take no context, so
// the roots are bound at compile time: linuxPlatformAt<roots>() is one
// constant table per roots object, and roots that a test fills in at run
// time live in the test, not in the library.
#pragma once

#include <cstdint>
#include <string_view>

#include "device/win32/calls.h"

namespace vellix::hidraw {

struct Roots {
    const char* sysfs;  // "/sys"
    const char* dev;    // "/dev"
};

inline constexpr Roots kSystemRoots{"/sys", "/dev"};

// The operations that need no roots: a set remembers the device root it was
// built over, and a handle is a descriptor.
ModuleHandle loadHidLibrary();
HidProc resolveHidFunction(ModuleHandle module, const char* name);
DevInfoSet getClassDevs(const Roots& roots, const Guid* classGuid, std::uint32_t flags);
std::int32_t enumDeviceInterfaces(DevInfoSet set, const Guid* classGuid, std::uint32_t index, InterfaceData* data);
std::int32_t getInterfaceDetail(DevInfoSet set, InterfaceData* data, void* detail, std::uint32_t detailSize,
                                std::uint32_t* required);
std::int32_t destroyDeviceInfoList(DevInfoSet set);
OsHandle createFile(const char16_t* path, std::uint32_t access, std::uint32_t shareMode, std::uint32_t disposition,
                    std::uint32_t flags);
TransferResult writeFile(OsHandle handle, const std::uint8_t* report, std::uint32_t length, std::uint32_t timeoutMs);
TransferResult readFile(OsHandle handle, std::uint8_t* buffer, std::uint32_t length, std::uint32_t timeoutMs);
std::int32_t closeHandle(OsHandle handle);
std::int32_t diagnosePresence(const Roots& roots, std::uint16_t vendorId, std::uint16_t productId,
                              PresenceReport* report);
// The USB port of the node at <dev>/hidrawN: the name of the USB device's
// folder among the node's ancestors in sysfs ("1-2", "3-1.4"), as the
// kernel names it in its messages. 0 for a node on no USB port.
std::uint32_t describePort(const Roots& roots, const char16_t* path, char* out, std::uint32_t size);
// A USB device's folder name in sysfs: bus, '-', port, then '.' port for
// each hub on the way, all decimal.
bool isUsbPortName(std::string_view name);
// Whether <sysfs>/bus/usb/devices/PORT is there: a device is plugged into
// the port. -1 for a name that is not a port's.
std::int32_t portOccupied(const Roots& roots, const char* port);

// The parsers of what the kernel writes in sysfs, exact to its format.
// hidrawN: N in decimal without a leading zero, at most 2^20 - 1 (a minor).
bool parseNodeName(std::string_view name, std::uint32_t* number);
// A device's dev file, "MAJ:MIN\n": decimal without leading zeros, major
// below 2^12, minor below 2^20.
bool parseDevNumber(std::string_view text, std::uint32_t* major, std::uint32_t* minor);
// The one HID_ID line of a uevent, "HID_ID=0003:000004D8:0000003C": bus,
// vendor and product as 4, 8 and 8 upper-case hex digits. False when there
// is none, more than one, or it is not exactly so.
struct HidId {
    std::uint32_t bus;
    std::uint32_t vendor;
    std::uint32_t product;
};
bool parseUeventHidId(std::string_view text, HidId* id);
// The USB port in a resolved sysfs device path: the last component that
// names a USB device on a port, "B-P[.P...]" (bus, then port numbers in
// decimal), as in .../usb1/1-2/1-2.3/1-2.3:1.0/0003:04D8:003C.0001/hidraw/
// hidraw0 (the port is 1-2.3). Empty when there is none.
std::string_view usbPortInPath(std::string_view sysfsPath);
// A port's name as usbPortInPath gives one.
bool isUsbPortName(std::string_view name);

// The descriptor behind a handle; -1 for none and invalidHandle().
inline int descriptorOf(OsHandle handle) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    if (handle == nullptr || handle == invalidHandle() || value > 0x7fffffff) return -1;
    return static_cast<int>(value);
}

}  // namespace vellix::hidraw

namespace vellix {

template <const hidraw::Roots& R>
const Win32Calls& linuxPlatformAt() {
    static constexpr Win32Calls ops{
        "linux-hidraw",
        &hidraw::loadHidLibrary,
        &hidraw::resolveHidFunction,
        [](const Guid* guid, std::uint32_t flags) { return hidraw::getClassDevs(R, guid, flags); },
        &hidraw::enumDeviceInterfaces,
        &hidraw::getInterfaceDetail,
        &hidraw::destroyDeviceInfoList,
        &hidraw::createFile,
        &hidraw::writeFile,
        &hidraw::readFile,
        &hidraw::closeHandle,
        [](std::uint16_t vid, std::uint16_t pid, PresenceReport* report) {
            return hidraw::diagnosePresence(R, vid, pid, report);
        },
        [](const char16_t* path, char* out, std::uint32_t size) { return hidraw::describePort(R, path, out, size); },
        [](const char* port) { return hidraw::portOccupied(R, port); },
    };
    return ops;
}

// hidraw under /sys and /dev.
const Win32Calls& linuxPlatform();
const Backend& linuxBackend();

}  // namespace vellix
