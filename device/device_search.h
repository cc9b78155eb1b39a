// Every HID interface that reads 04D8:003C, not only the first one: for a
// host that lists the devices present, or must refuse to pick one when there
// are several. The same pass over the interfaces as findDevice's
// (walkInterfaces), with one handle per interface instead of two.
#pragma once

#include <cstdint>

#include "device/device_link.h"

namespace vellix {

inline constexpr std::uint32_t kListedPathChars = 160;
inline constexpr std::uint32_t kPortChars = 32;

struct ListedDevice {
    char16_t path[kListedPathChars];  // the device path, cut to fit, NUL-terminated
    std::uint16_t versionNumber;      // the release number in its HID attributes
    // The USB port it is plugged into, where the backend tells (devicePort);
    // empty otherwise.
    char port[kPortChars];
};

struct DeviceSearch {
    std::uint32_t interfaces;  // HID interfaces the system listed
    std::uint32_t matching;    // opened and read 04D8:003C, in the order findDevice meets them
    std::uint32_t listed;      // of those, written to the caller's array
    // Interfaces that did not open although their path names the identity
    // (the Windows form vid_04d8&pid_003c): present but not accessible.
    std::uint32_t unopenable;
    // The backend's own account, where it has diagnosePresence.
    std::int32_t presenceKnown;
    PresenceReport presence;
};

// Walks every interface: opens each once, reads its attributes, closes it.
// Leaves no handle or set open, also when the backend throws (the exception
// goes on). Writes up to `capacity` entries to `out`.
DeviceSearch searchDevices(const LinkContext& ctx, ListedDevice* out, std::uint32_t capacity);

// Whether anything is plugged into a port that a listing gave: 1 yes, 0 no,
// -1 when the backend cannot tell.
std::int32_t portOccupied(const LinkContext& ctx, const char* port);

}  // namespace vellix
