#include "sim/record_faults.h"

#include <string>
#include <utility>

namespace vellix::sim {

FaultyBootloader::FaultyBootloader(std::shared_ptr<Bootloader> boot, RecordFaults faults, std::uint64_t refuseDelayUs)
    : boot_(std::move(boot)), faults_(std::move(faults)), refuseDelayUs_(refuseDelayUs) {
    if (faults_.silentAfter && *faults_.silentAfter == 0) boot_->faults.silent = true;
}

void FaultyBootloader::powerUp() {
    records_ = 0;
    boot_->powerUp();
    boot_->faults.silent = faults_.silentAfter && *faults_.silentAfter == 0;
}

void FaultyBootloader::onOutputReport(World& w, InterfaceId self, const Report& report) {
    // The command byte follows SOH unescaped: no command code needs escaping.
    const bool isRecord = report[1] == 0x01 /* SOH */ && report[2] == kBootFlashRecord;
    if (!isRecord) {
        const bool wasIn = !boot_->state().jumped;
        boot_->onOutputReport(w, self, report);
        if (wasIn && boot_->state().jumped && faults_.jumped) faults_.jumped();
        return;
    }
    ++records_;
    if (faults_.refuseRecord && *faults_.refuseRecord == records_) {
        refuse(w, self);
    } else {
        boot_->onOutputReport(w, self, report);
        if (faults_.silentAfter && *faults_.silentAfter == records_) boot_->faults.silent = true;
        if (faults_.unplugAfter && *faults_.unplugAfter == records_) {
            // Right after this record's acknowledgement reaches the host.
            w.scheduleUs(w.lastInputDueUs(self), [self, unplug = faults_.unplug](World& world) {
                if (unplug)
                    unplug(world);
                else if (world.present(self))
                    world.detach(self);
            });
        }
    }
    if (faults_.afterRecord) faults_.afterRecord(records_);
}

void FaultyBootloader::refuse(World& w, InterfaceId self) {
    w.sendInputUs(self, encodeFrame({kBootNak, kBootFlashRecord}), refuseDelayUs_);
    CommandRecord entry;
    entry.timeMs = w.now();
    entry.command = kBootFlashRecord;
    entry.reason = "record " + std::to_string(records_) + " refused (" + faults_.refusal + ")";
    entry.replied = true;
    boot_->state().log.push_back(entry);
}

}  // namespace vellix::sim
