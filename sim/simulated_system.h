// A simulated system of boards: the HID world with strict simulated
// bootloaders attached, each with its faults, plugged in and out on the
// world's clock, and what each device did. The flasher's --simulate builds
// one from its --sim-* options; the engine's tests and the benchmarks build
// their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/backend.h"
#include "flash/hex_file.h"
#include "flash/image.h"
#include "host/link_driver.h"
#include "host/session.h"
#include "sim/bootloader.h"
#include "sim/usb_timing.h"
#include "sim/world.h"

namespace vellix::sim {

using flash::HexRecord;
using flash::ImageRun;
using flash::MemoryMap;

// One board of the system: where it is plugged in, when, and its own
// faults. What it leaves unset, the settings for every device give.
struct BoardSettings {
    std::string port;  // empty: "1-N", N its number from 1
    // The times it is plugged in, from and until (none: it stays), in ms of
    // virtual time; empty: from the start (or --sim-appear-after) on.
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> plugged;
    std::optional<std::uint32_t> silentAfter, refuseRecord, unplugAfter;
    bool inaccessible = false;
    std::vector<std::uint8_t> version;
    // After a jump its application starts the bootloader again this long
    // after, the board still plugged in.
    std::optional<std::uint64_t> backAfterRunMs;
};

struct Scenario {
    std::optional<MemoryMap> map;          // default: the bootloader's own
    std::vector<std::uint8_t> version;     // empty: the bootloader's own
    std::uint32_t devices = 1;             // bootloaders present
    DeviceId id{};                         // the IDs they read as
    std::uint64_t appearAfterMs = 0;       // nonzero: they attach this late
    bool inaccessible = false;             // present, but no open succeeds
    std::optional<std::uint32_t> silentAfter;     // records acknowledged before it falls silent
    std::optional<std::uint32_t> refuseRecord;    // 1-based record it refuses
    std::optional<std::uint32_t> unplugAfter;     // records acknowledged before it is unplugged
    std::optional<std::uint32_t> interruptAfter;  // records after which Ctrl-C is pressed
    std::optional<std::uint64_t> interruptAtMs;   // virtual time at which Ctrl-C is pressed
    std::vector<BoardSettings> boards;     // the first devices' own settings (at most `devices`)
    UsbTiming usb;                         // how the device and its bus keep time
    bool holdsImage = true;                // false: the device keeps no flash contents (timing only)
    bool wholeLog = true;                  // false: the device's log keeps only its latest commands
    bool realtime = false;                 // the device's time is also waited for in real time
};

// What a board's application shows on USB once it runs: a HID device of
// another product ID, on the board's port. It enumerates this long after
// the jump.
constexpr std::uint16_t kApplicationProductId = 0x003D;
constexpr std::uint64_t kApplicationEnumerateMs = 300;
// The simulated world gives the codes Windows gives; on Linux a run tells
// them as the errno that the hidraw backend would give in their place.
std::uint32_t simulatedErrorCode(std::uint32_t code);
// A simulated bootloader's path, in the system's own form.
std::string simulatedPath(DeviceId id, std::uint32_t number);

// The default memory map of the simulated device.
MemoryMap defaultSimulatedMap();

// Each simulated device holds its whole flash in memory: bounded, and so are
// their number and the flash of all of them together.
constexpr std::uint64_t kMaxSimulatedFlash = 16ull << 20;
constexpr std::uint32_t kMaxSimulatedDevices = 64;
constexpr std::uint64_t kMaxSimulatedFlashInAll = 256ull << 20;

class SimulatedSystem {
public:
    explicit SimulatedSystem(const Scenario& scenario);
    ~SimulatedSystem();
    SimulatedSystem(const SimulatedSystem&) = delete;
    SimulatedSystem& operator=(const SimulatedSystem&) = delete;

    // The simulated backend, which here can also tell "present but not accessible".
    const Backend& ops() const;
    // The world's virtual clock (paced to real time with `realtime`).
    flash::Clock clock();

    // The device a run looks at: the first, or the one selected by its
    // path. What it logged, and what it holds where it was programmed.
    void select(const std::u16string& path);
    const Bootloader* device() const { return device(selected_); }
    std::vector<CommandRecord> deviceLog() const { return deviceLog(selected_); }
    std::vector<ImageRun> programmedImage() const { return programmedImage(selected_); }
    std::optional<HexRecord> startRecord() const { return startRecord(selected_); }
    // The same of any board, by its number from 0.
    std::size_t boards() const { return boards_.size(); }
    const Bootloader* device(std::size_t board) const;
    std::vector<CommandRecord> deviceLog(std::size_t board) const;
    std::vector<ImageRun> programmedImage(std::size_t board) const;
    // The start address record the device holds since its last erase.
    std::optional<HexRecord> startRecord(std::size_t board) const;
    // Whether the device's flash holds the image (blank bytes left out by
    // --skip-blank are there as the erase left them), and nothing was
    // programmed outside it.
    bool flashHolds(std::size_t board, const std::vector<ImageRun>& image) const;
    bool flashHolds(const std::vector<ImageRun>& image) const { return flashHolds(selected_, image); }
    // A place in the simulated world's time for a thread about to start
    // (World::Participant): the clock waits for it from now on.
    std::unique_ptr<World::Participant> shareTime() const;
    // The board whose bootloader is at `path` now, or was there last.
    std::optional<std::size_t> boardAt(const std::u16string& path) const;
    // Nothing more will happen in the simulated world by itself: no board
    // will arrive, leave or answer.
    bool settled() const;

private:
    struct Pace {
        std::uint64_t startReal = 0;
        bool realtime = false;
    };
    struct Board;
    static std::uint64_t nowMs(void* user);
    static void sleepMs(void* user, std::uint32_t ms);
    void plugIn(std::size_t board);
    void unplug(std::size_t board);
    void jumped(std::size_t board);

    std::vector<std::unique_ptr<Board>> boards_;
    UsbTiming usb_;
    DeviceId id_{};
    std::size_t selected_ = 0;
    Pace pace_;
};

// Watches a flash in the simulated world's time: when the first record went
// out, and when the reply to the last one came in.
class WireSpan : public flash::FlashObserver {
public:
    void frame(flash::Direction direction, const std::uint8_t* bytes, std::size_t n) override;
    std::optional<std::uint64_t> eraseSentUs, eraseReplyUs, firstRecordSentUs, lastRecordReplyUs;
    double eraseSeconds() const;
    double recordSeconds() const;  // 0 when no record was answered
};

// How long a flash of `records` takes on a device keeping `timing`: they go
// through the session to a fresh simulated device with no faults, in virtual
// time. The simulated world is reset before and after; `map` is the device's
// memory, the image's own span when absent.
struct FlashEstimate {
    bool ok = false;           // the simulated flash went through
    double seconds = 0;        // the whole flash, erase and version included
    double eraseSeconds = 0;   // from the erase request to its reply
    double recordSeconds = 0;  // from the first record sent to the last record's reply
    std::uint64_t dataBytes = 0;
    double wireLimit = 0;      // bytes per second
};
FlashEstimate estimateFlash(const std::vector<HexRecord>& records, const std::vector<ImageRun>& image,
                            std::optional<MemoryMap> map, const UsbTiming& timing, flash::FlashOptions options);

}  // namespace vellix::sim
