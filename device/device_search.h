// Every HID interface that reads the identity asked for (04D8:003C unless a
// host asks for another), not only the first one: for a host that lists the
// devices present, or must refuse to pick one when there are several. The
// same pass over the interfaces as findDevice's (walkInterfaces), with one
// handle per interface instead of two.
#pragma once

#include <cstdint>
#include <string>

#include "device/device_link.h"

namespace vellix {

struct ListedDevice {
    std::u16string path;         // the device path, whole
    std::string port;            // where it is plugged in, where the backend tells (describePort); else empty
    std::uint16_t versionNumber = 0;  // the release number in its HID attributes
};

struct DeviceSearch {
    std::uint32_t interfaces;  // HID interfaces the system listed
    std::uint32_t matching;    // opened and read ctx.id, in the order findDevice meets them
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
