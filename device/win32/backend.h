// The Win32 backend: the device interface over the seam of Windows calls
// (device/win32/calls.h). Its search is Vellix.dll's own (device/win32/walk.h),
// call for call; its transfers are the seam's bounded ones.
#pragma once

#include "device/backend.h"
#include "device/win32/calls.h"

namespace vellix {

class Win32Backend final : public Backend {
public:
    explicit constexpr Win32Backend(const Win32Calls& calls) noexcept : calls_(&calls) {}

    const char* name() const noexcept override;
    DeviceSearch list(DeviceId id, ListedDevice* out, std::uint32_t capacity) const override;
    bool open(DeviceId id, const char16_t* path, OpenDevice& out) const override;
    TransferResult write(OsHandle handle, const std::uint8_t (&report)[kReportSize],
                         std::uint32_t limitMs) const override;
    TransferResult read(OsHandle handle, std::uint8_t (&report)[kReportSize], std::uint32_t limitMs) const override;
    void close(OsHandle handle) const override;
    std::int32_t portOccupied(const char* port) const override;

private:
    const Win32Calls* calls_;
};

// Over the system's own calls.
const Backend& win32Backend();

}  // namespace vellix
