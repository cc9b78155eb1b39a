// Several boards: `flash --all` flashes every device present at once,
// one thread and one session per device; `station` waits for boards and
// flashes each one as it is plugged in. A device that refuses, falls silent
// or vanishes ends its own board only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/board_flash.h"
#include "cli/output.h"
#include "cli/station_log.h"
#include "host/session.h"

namespace vellix::sim {
class SimulatedSystem;
}

namespace vellix::cli {

// How often a station looks for boards that arrived or left.
constexpr std::uint32_t kPresenceCheckMs = 250;
// After --run a board re-enumerates as its application: its port must be
// seen empty this long before the board counts as gone.
constexpr std::uint32_t kLeftAfterRunMs = 2000;

struct BatchSetup {
    const Backend* ops = nullptr;
    flash::SessionLimits limits;
    flash::Clock clock;
    sim::SimulatedSystem* sim = nullptr;  // --simulate
    const std::vector<HexRecord>* records = nullptr;
    const std::vector<flash::ImageRun>* image = nullptr;
    std::uint64_t plannedBytes = 0;
    flash::FlashOptions options;
    std::string file;
    std::uint32_t imageCrc = 0;
    std::string sha256;  // the file's, in hex
    std::uint32_t waitMs = 0;                // --all: for the first device to appear
    std::optional<std::uint64_t> count;      // station: boards to flash, then stop
    StationLog* log = nullptr;                  // station: --log
    const std::atomic<bool>* stop = nullptr;
    DeviceId id{};
    Wording wording;
    bool raw = false;
    // Called on the calling thread for each board once it is done, before
    // its result is shown; may add to it.
    std::function<void(BoardResult&)> finished;
};

// Each returns the run's exit code: 0 when every board passed, else the
// most serious of theirs (mostSerious), and fills `boards` and, for what
// concerns the run as a whole, `whole` (error, hints).
int flashAll(const BatchSetup& setup, Console& console, Report& whole, std::vector<BoardResult>& boards);
int runStation(const BatchSetup& setup, Console& console, Report& whole, std::vector<BoardResult>& boards);

}  // namespace vellix::cli
