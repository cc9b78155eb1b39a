/*
 * Adapts the backend interface to the table of Windows calls. Listing and opening go through the
 * search code, while transfers, closing and the port query go straight to the table.
 */
#include "device/win32/backend.h"

#include "device/win32/walk.h"

namespace vellix {

const char* Win32Backend::name() const noexcept { return calls_->name; }

DeviceSearch Win32Backend::list(DeviceId id, ListedDevice* out, std::uint32_t capacity) const {
    return win32::searchDevices(*calls_, id, out, capacity);
}

bool Win32Backend::open(DeviceId id, const char16_t* path, OpenDevice& out) const {
    win32::DeviceLink link;
    win32::openLink(link, *calls_);
    // On 0 the function leaves `out` untouched. Otherwise both handles pass to the caller, to be
    // given back through close().
    if (win32::findDevice(link, *calls_, id, path) == 0) return false;
    out.write = link.writeHandle;
    out.read = link.readHandle;
    return true;
}

TransferResult Win32Backend::write(OsHandle handle, const std::uint8_t (&report)[kReportSize],
                                   std::uint32_t limitMs) const {
    return calls_->writeFile(handle, report, kReportSize, limitMs);
}

TransferResult Win32Backend::read(OsHandle handle, std::uint8_t (&report)[kReportSize], std::uint32_t limitMs) const {
    return calls_->readFile(handle, report, kReportSize, limitMs);
}

void Win32Backend::close(OsHandle handle) const { calls_->closeHandle(handle); }

std::int32_t Win32Backend::portOccupied(const char* port) const {
    // The table entry is optional; without it the answer is -1, cannot tell.
    return calls_->portOccupied != nullptr ? calls_->portOccupied(port) : -1;
}

}  // namespace vellix
