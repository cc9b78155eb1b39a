// Every device that reads the identity asked for (04D8:003C unless a host
// asks for another), not only the first one: for a host that lists the
// devices present, or must refuse to pick one when there are several.
#pragma once

#include <cstdint>

#include "device/device_link.h"

namespace vellix {

// Opens each device once, reads its IDs, closes it. Leaves nothing open,
// also when the backend throws (the exception goes on). Writes up to
// `capacity` entries to `out`.
DeviceSearch searchDevices(const LinkContext& ctx, ListedDevice* out, std::uint32_t capacity);

// Whether anything is plugged into a port that a listing gave: 1 yes, 0 no,
// -1 when the backend cannot tell.
std::int32_t portOccupied(const LinkContext& ctx, const char* port);

}  // namespace vellix
