// The simulated HID world (sim/world.h) as a system of its own: the backend
// a simulated build is wired to instead of a system's own (sim/system_simulated.cpp).
#pragma once

#include "device/backend.h"

namespace vellix {

const Backend& simulatedBackend();

// What a system with a diagnostics service tells about the devices listed
// with the IDs asked for: how many, and which this process may not open.
using DiagnoseFn = std::int32_t (*)(std::uint16_t vendorId, std::uint16_t productId, PresenceReport* report);

// The simulated system as a host presents it: each listing with that
// account beside it, each transfer's result passed through `after` (the
// system's own error codes, a pace kept to real time).
class PresentedSimulation final : public ForwardingBackend {
public:
    using After = TransferResult (*)(TransferResult result);
    PresentedSimulation(DiagnoseFn diagnose, After after) noexcept
        : ForwardingBackend(simulatedBackend()), diagnose_(diagnose), after_(after) {}

    DeviceSearch list(DeviceId id, ListedDevice* out, std::uint32_t capacity) const override;
    TransferResult write(OsHandle handle, const std::uint8_t (&report)[kReportSize],
                         std::uint32_t limitMs) const override {
        return after_(inner().write(handle, report, limitMs));
    }
    TransferResult read(OsHandle handle, std::uint8_t (&report)[kReportSize], std::uint32_t limitMs) const override {
        return after_(inner().read(handle, report, limitMs));
    }

private:
    DiagnoseFn diagnose_;
    After after_;
};

}  // namespace vellix
