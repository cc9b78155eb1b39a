// The strict bootloader with faults in front of it that count records: it
// refuses record N, falls silent or is unplugged once it has acknowledged N
// of them. Only what the faults need is looked at here; the bootloader
// itself reads every frame. The one faulty device of the simulated library
// (api/simulation.cpp), the flasher's --simulate and the engine's tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sim/bootloader.h"
#include "sim/world.h"

namespace vellix::sim {

struct RecordFaults {
    std::optional<std::uint32_t> silentAfter;   // records acknowledged before it falls silent
    std::optional<std::uint32_t> refuseRecord;  // the record, counted from 1, that it refuses
    std::optional<std::uint32_t> unplugAfter;   // records acknowledged before it is unplugged
    // Runs after each record went to the bootloader (or was refused), with
    // the number of records received so far.
    std::function<void(std::uint32_t records)> afterRecord;
    // Unplugs the device; unset, its interface leaves the world.
    std::function<void(World& world)> unplug;
    // Runs once the bootloader has left for its application.
    std::function<void()> jumped;
    // Why its log says a record was refused.
    std::string refusal = "a fault of the simulated device";
};

class FaultyBootloader : public Device {
public:
    // Counts from now; silentAfter 0 makes it silent at once. A refusal is
    // answered after refuseDelayUs, as a reply of the bootloader's own.
    FaultyBootloader(std::shared_ptr<Bootloader> boot, RecordFaults faults, std::uint64_t refuseDelayUs);

    // Plugged in again: a fresh bootloader, its faults counting from the start.
    void powerUp();

    std::uint64_t busyUntilUs() const override { return boot_->busyUntilUs(); }
    void onOutputReport(World& world, InterfaceId self, const Report& report) override;

    // Record requests received so far; the faults count with it.
    std::uint32_t records() const { return records_; }
    RecordFaults& faults() { return faults_; }
    Bootloader& bootloader() { return *boot_; }

private:
    void refuse(World& world, InterfaceId self);

    std::shared_ptr<Bootloader> boot_;
    RecordFaults faults_;
    std::uint64_t refuseDelayUs_;
    std::uint32_t records_ = 0;
};

}  // namespace vellix::sim
