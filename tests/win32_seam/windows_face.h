// The simulated world's Windows face: SetupAPI and HID.DLL as the Win32
// backend's search calls them (device/win32/calls.h), answered from the
// world's interfaces and logged under the system's names. The seam that
// the golden call logs and every failure row of the search run over
// natively; the products' simulated system is sim/backend.h.
#pragma once

#include "device/backend.h"
#include "device/win32/calls.h"

namespace vellix {

namespace sim {
// The HID device interface class, {4D1E55B2-F16F-11CF-88CB-001111000030}.
inline constexpr Guid kHidGuid{0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
}  // namespace sim

const Win32Calls& simulatedPlatform();
// The Win32 backend's search over that face.
const Backend& simulatedSearchBackend();

}  // namespace vellix
