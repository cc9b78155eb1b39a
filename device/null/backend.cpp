// A system without HID support. Every library build works over it: the link
// finds nothing, sends nothing and prints nothing. Copy this file to start a
// new backend, and add a wiring module beside host/system_null.cpp.
#include "device/backend.h"

namespace vellix {
namespace {

constexpr std::uint32_t kNoDeviceCode = 6;  // what a transfer on no device says

class NullBackend final : public Backend {
public:
    const char* name() const noexcept override { return "none"; }
    DeviceSearch list(DeviceId, ListedDevice*, std::uint32_t) const override { return DeviceSearch{}; }
    bool open(DeviceId, const char16_t*, OpenDevice&) const override { return false; }
    TransferResult write(OsHandle, const std::uint8_t (&)[kReportSize], std::uint32_t) const override {
        return TransferResult{TransferStatus::Failed, 0, kNoDeviceCode};
    }
    TransferResult read(OsHandle, std::uint8_t (&)[kReportSize], std::uint32_t) const override {
        return TransferResult{TransferStatus::Failed, 0, kNoDeviceCode};
    }
    void close(OsHandle) const override {}
};

}  // namespace

const Backend& nullBackend() {
    static constinit const NullBackend backend;
    return backend;
}

}  // namespace vellix
