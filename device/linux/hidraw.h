// The Linux backend: the device interface over sysfs and hidraw.
//
// The devices are the hidraw nodes under <sysfs>/class/hidraw whose
// <dev>/hidrawN is the device sysfs names (the same device number); a
// device's path is <dev>/hidrawN, opening it gives a file descriptor
// (close-on-exec, never 0, 1 or 2: no standard stream), and its IDs come
// from HIDIOCGRAWINFO. Every sysfs file is read without blocking and at most
// one page of it, so no tree can hold a search.
//
// Where sysfs and /dev live is a parameter, so that a test can point a
// backend at a tree of its own.
#pragma once

#include <cstdint>
#include <string_view>

#include "device/backend.h"

namespace vellix::hidraw {

struct Roots {
    const char* sysfs;  // "/sys"
    const char* dev;    // "/dev"
};

inline constexpr Roots kSystemRoots{"/sys", "/dev"};

// The USB port of the node at <dev>/hidrawN: the name of the USB device's
// folder among the node's ancestors in sysfs ("1-2", "3-1.4"), as the
// kernel names it in its messages. 0 for a node on no USB port.
std::uint32_t describePort(const Roots& roots, const char16_t* path, char* out, std::uint32_t size);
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
// A USB device's folder name in sysfs, a port's name as usbPortInPath gives
// one: bus, '-', port, then '.' port for each hub on the way, all decimal.
bool isUsbPortName(std::string_view name);

// The descriptor behind a handle; -1 for none and invalidHandle().
inline int descriptorOf(OsHandle handle) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    if (handle == nullptr || handle == invalidHandle() || value > 0x7fffffff) return -1;
    return static_cast<int>(value);
}

}  // namespace vellix::hidraw

namespace vellix {

// hidraw under the given roots, which must outlive it.
class LinuxBackend final : public Backend {
public:
    explicit constexpr LinuxBackend(const hidraw::Roots& roots) noexcept : roots_(&roots) {}

    const char* name() const noexcept override;
    // Also the system's account of presence: the nodes whose uevent names
    // the IDs, and which of them this process may not open.
    DeviceSearch list(DeviceId id, ListedDevice* out, std::uint32_t capacity) const override;
    bool open(DeviceId id, const char16_t* path, OpenDevice& out) const override;
    TransferResult write(OsHandle handle, const std::uint8_t (&report)[kReportSize],
                         std::uint32_t limitMs) const override;
    TransferResult read(OsHandle handle, std::uint8_t (&report)[kReportSize], std::uint32_t limitMs) const override;
    void close(OsHandle handle) const override;
    std::int32_t portOccupied(const char* port) const override;

private:
    const hidraw::Roots* roots_;
};

// hidraw under /sys and /dev.
const Backend& linuxBackend();

}  // namespace vellix
