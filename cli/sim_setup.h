// --simulate: the simulated HID world with the strict simulated bootloader
// attached, the faults the command line asks for, and what the device did.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "cli/hex_file.h"
#include "cli/session.h"
#include "sim/bootloader.h"

namespace vellix::cli {

struct SimOptions {
    std::optional<MemoryMap> map;          // default: the bootloader's own
    std::vector<std::uint8_t> version;     // empty: the bootloader's own
    std::uint32_t devices = 1;             // bootloaders present
    std::uint64_t appearAfterMs = 0;       // nonzero: they attach this late
    bool inaccessible = false;             // present, but no open succeeds
    std::optional<std::uint32_t> silentAfter;     // records acknowledged before it falls silent
    std::optional<std::uint32_t> refuseRecord;    // 1-based record it refuses
    std::optional<std::uint32_t> unplugAfter;     // records acknowledged before it is unplugged
    std::optional<std::uint32_t> interruptAfter;  // records after which Ctrl-C is pressed
    std::optional<std::uint64_t> eraseMs;         // how long an erase takes
    std::optional<std::uint64_t> replyMs;         // how long any other reply takes
    bool realtime = false;                 // the device's delays are also waited for in real time
};

// The default memory map of the simulated device.
MemoryMap defaultSimulatedMap();

// Each simulated device holds its whole flash in memory: bounded, and so is
// their number.
constexpr std::uint64_t kMaxSimulatedFlash = 16ull << 20;
constexpr std::uint32_t kMaxSimulatedDevices = 16;

class SimulatedSystem {
public:
    explicit SimulatedSystem(const SimOptions& options);
    ~SimulatedSystem();
    SimulatedSystem(const SimulatedSystem&) = delete;
    SimulatedSystem& operator=(const SimulatedSystem&) = delete;

    // The simulated backend, which here can also tell "present but not accessible".
    const PlatformOps& ops() const;
    // The world's virtual clock (paced to real time with `realtime`).
    Clock clock();

    // The first device: what it logged, and what it holds where it was programmed.
    const sim::Bootloader* device() const;
    std::vector<ImageRun> programmedImage() const;
    // The start address record the first device holds since its last erase.
    std::optional<HexRecord> startRecord() const;

private:
    struct Pace {
        std::uint64_t startReal = 0;
        bool realtime = false;
    };
    static std::uint64_t nowMs(void* user);
    static void sleepMs(void* user, std::uint32_t ms);

    std::vector<std::shared_ptr<sim::Bootloader>> devices_;
    Pace pace_;
};

}  // namespace vellix::cli
