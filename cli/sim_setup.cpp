/*
 * Builds and drives a simulated USB system for a run: the options become boards, each a bootloader
 * with a fault-injecting device in front, which events on the world's virtual clock plug in,
 * unplug and move between bootloader and application. A session works on it through ops() and
 * clock(), and the query methods read back what the bootloaders logged and programmed. The world
 * and the pace used by the backend are global and set anew by the constructor, so only one
 * SimulatedSystem may be in use at a time. The flash estimate runs on a system of its own and so
 * falls under the same rule.
 */
#include "cli/sim_setup.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "cli/numbers.h"
#include "cli/text.h"
#include "device/device_search.h"
#include "protocol/packet.h"
#include "sim/backend.h"
#include "sim/world.h"

namespace vellix::cli {
namespace {

using sim::world;

constexpr std::uint8_t kNak = 0x15;

// Widens char by char without decoding UTF-8, so it suits ASCII text.
std::u16string toU16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// A steady clock has no fixed epoch and ignores changes of the wall clock; only the difference
// from a stored start is of use.
std::uint64_t realMs() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The strict bootloader with a board's faults in front of it. Only what the
// faults need is looked at here; the bootloader reads every frame.
class FaultyDevice : public sim::Device {
public:
    // An empty option means that the fault is off. Records are counted from 1 since the last
    // power-up, and silentAfter may also be 0, for a board that is silent from the start.
    // commandUs is the delay of the refusal that FaultyDevice sends by itself.
    struct Faults {
        std::optional<std::uint32_t> silentAfter, refuseRecord, unplugAfter, interruptAfter;
        std::uint64_t commandUs = 0;
    };
    // Shares the bootloader with its Board. The two callbacks lead back into the SimulatedSystem,
    // so the device must not be driven after that is gone.
    FaultyDevice(std::shared_ptr<sim::Bootloader> boot, Faults faults, std::function<void()> unplug,
                 std::function<void()> jumped)
        : boot_(std::move(boot)), o_(faults), unplug_(std::move(unplug)), jumped_(std::move(jumped)) {}

    // Plugged in again: the faults count from the start.
    void powerUp() {
        records_ = 0;
        boot_->powerUp();
        // Also ends a silence left from the previous plug. Zero has to be handled here, because
        // the comparison after a record never sees a count below 1.
        boot_->faults.silent = o_.silentAfter && *o_.silentAfter == 0;
    }

    std::uint64_t busyUntilUs() const override { return boot_->busyUntilUs(); }

    void onOutputReport(sim::World& w, sim::InterfaceId self, const sim::Report& report) override {
        // The command byte follows SOH unescaped: no command code needs escaping.
        const bool isRecord = report[1] == kSoh && report[2] == 0x03;
        if (!isRecord) {
            // The jump is found by comparing the state before and after the frame, so jumped_ runs
            // once, on the change itself, and not again for frames that come later.
            const bool wasIn = !boot_->state().jumped;
            boot_->onOutputReport(w, self, report);
            if (wasIn && boot_->state().jumped) jumped_();
            return;
        }
        ++records_;
        // A refused record doesn't reach the bootloader but has been counted. With a value of 3
        // the third record frame is refused; the same record sent again is number 4 and goes
        // through.
        if (o_.refuseRecord && *o_.refuseRecord == records_) {
            refuse(w, self);
            return;
        }
        boot_->onOutputReport(w, self, report);
        // Set after the bootloader has handled the record, so record N is still answered and the
        // silence begins with the next frame.
        if (o_.silentAfter && *o_.silentAfter == records_) boot_->faults.silent = true;
        // The event holds its own copy of the callback and so doesn't depend on this object when
        // it runs.
        if (o_.unplugAfter && *o_.unplugAfter == records_) {
            // Right after this record's acknowledgement reaches the host.
            w.scheduleUs(w.lastInputDueUs(self), [unplug = unplug_](sim::World&) { unplug(); });
        }
        // raise() returns only after a handler has run, and the record is already with the
        // bootloader by then, so the interrupted run has sent exactly this many records since the
        // power-up.
        if (o_.interruptAfter && *o_.interruptAfter == records_) std::raise(SIGINT);
    }

private:
    // Answers in the bootloader's place with a NAK frame that names the record command. The
    // checksum goes in after the command byte and before the frame is closed, so that it covers
    // the byte. The bootloader never saw the record, so the log entry is added to its state by
    // hand; otherwise deviceLog() would not show the refusal.
    void refuse(sim::World& w, sim::InterfaceId self) {
        Packet nak;
        beginFrame(nak, kNak);
        appendByte(nak, 0x03);
        appendCrc(nak);
        endFrame(nak);
        sim::Packet64 data{};
        std::copy(nak.bytes, nak.bytes + kPacketBytes, data.begin());
        w.sendInputUs(self, data, o_.commandUs);
        sim::CommandRecord entry;
        entry.timeMs = w.now();
        entry.command = 0x03;
        entry.reason = "record " + std::to_string(records_) + " refused (--sim-refuse-record)";
        entry.replied = true;
        boot_->state().log.push_back(entry);
    }

    std::shared_ptr<sim::Bootloader> boot_;
    Faults o_;
    std::function<void()> unplug_;
    std::function<void()> jumped_;
    std::uint32_t records_ = 0;
};

// What a system with a diagnostics service would say about the world.
std::int32_t diagnose(std::uint16_t vendorId, std::uint16_t productId, PresenceReport* report) {
    *report = PresenceReport{};
    sim::World& w = world();
    const auto guard = w.lock();
    for (sim::InterfaceId id = 0; id < w.interfaceCount(); ++id) {
        if (!w.present(id) || w.settings(id).vendorId != vendorId || w.settings(id).productId != productId) continue;
        ++report->present;
        // plugIn() fills this list for an inaccessible board, so a list with entries stands for a
        // device that is there but can't be opened.
        if (!w.settings(id).faults.failingOpens.empty()) {
            const std::string path = sim::toUtf8(w.settings(id).path);
            notePresenceFailure(*report, path.data(), path.size(), kErrorAccessDenied);
        }
    }
    return 1;
}

// --sim-realtime: the simulated system in use keeps real time too. The
// world is one; so is the system that drives it at a time.
struct RealPace {
    bool realtime = false;
    std::uint64_t startReal = 0;
};
// Global because paced() is handed to the backend as a plain function and gets only the result,
// with no pointer to a system. The constructor gives it the same start as pace_, so the backend
// and the clock wait against the same moment.
RealPace gPace;

// Waits until real time has caught up with the world's, so that a transfer
// the simulated device makes slow is slow for the run too.
void catchUp() {
    if (!gPace.realtime) return;
    std::uint64_t virtualNow = 0;
    {
        // The lock is held only to read the time, so that other threads can use the world while
        // this one sleeps.
        const auto guard = world().lock();
        virtualNow = world().now();
    }
    const std::uint64_t realElapsed = realMs() - gPace.startReal;
    // With the world at 1200 ms and 900 ms of real time gone, this sleeps 300 ms. When real time
    // is ahead there is no wait, and the comparison keeps the unsigned difference from wrapping.
    if (virtualNow > realElapsed) std::this_thread::sleep_for(std::chrono::milliseconds(virtualNow - realElapsed));
}

// Passes the result through untouched; the wait is the only effect.
TransferResult paced(TransferResult r) {
    catchUp();
    return r;
}

// One backend for the whole process, built on first use, so the reference stays valid after a
// SimulatedSystem has gone.
const Backend& diagnosingSimulatedPlatform() {
    // The simulated system, telling which devices this process may not
    // open, and paced to real time under --sim-realtime.
    static const PresentedSimulation backend{&diagnose, &paced};
    return backend;
}

}  // namespace

// Where the system would have the interface: as Windows names a HID
// interface (the IDs, then an instance of its own), or a hidraw node.
std::string simulatedPath(DeviceId id, std::uint32_t number) {
#if defined(_WIN32)
    // The doubled braces are fmt's way to write literal ones around the GUID; the single ones take
    // the IDs, as four hex digits each, and the number.
    return fmt::format("\\\\?\\hid#vid_{:04x}&pid_{:04x}#{}&simulated#{{4d1e55b2-f16f-11cf-88cb-001111000030}}",
                       id.vendorId, id.productId, number);
#else
    (void)id;
    return fmt::format("/dev/hidraw{}", number);
#endif
}

// Reads the same syntax as the parser for sim::BoardSettings, but into the SimBoard that
// SimOptions carries. The number comes back as typed, counted from 1, while boards_ is indexed
// from 0.
std::optional<std::pair<std::uint32_t, SimBoard>> parseSimBoard(const std::string& text, std::string& error) {
    constexpr std::uint64_t kMaxMs = 86'400'000, kMaxCount = 0xFFFFFFFF;
    const std::size_t colon = text.find(':');
    const auto number = parseWhole(std::string_view(text).substr(0, colon), 1, kMaxSimulatedDevices);
    if (colon == std::string::npos || !number) {
        error = fmt::format("--sim-board takes N:KEY=VALUE,... with N from 1 to {}, not {}", kMaxSimulatedDevices, text);
        return std::nullopt;
    }
    SimBoard b;
    std::string_view rest = std::string_view(text).substr(colon + 1);
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const std::size_t eq = item.find('=');
        const std::string_view key = item.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
        const auto bad = [&](const char* what) {
            error = fmt::format("--sim-board {}: {} takes {}", text, key, what);
            return std::nullopt;
        };
        const auto count = [&](std::uint64_t min) { return parseWhole(value, min, kMaxCount); };
        if (key == "port") {
            if (value.empty() || value.size() > 31) return bad("a name of 1 to 31 characters");
            b.port = std::string(value);
        } else if (key == "plugged") {
            // FROM-UNTIL periods joined by '+'; UNTIL left out: it stays.
            std::string_view periods = value;
            while (!periods.empty()) {
                const std::size_t plus = periods.find('+');
                const std::string_view period = periods.substr(0, plus);
                periods = plus == std::string_view::npos ? std::string_view() : periods.substr(plus + 1);
                const std::size_t dash = period.find('-');
                const auto from = parseWhole(period.substr(0, dash), 0, kMaxMs);
                std::optional<std::uint64_t> until;
                if (dash != std::string_view::npos && dash + 1 < period.size()) {
                    until = parseWhole(period.substr(dash + 1), 0, kMaxMs);
                    if (!until || *until <= *from) return bad("FROM-UNTIL milliseconds, UNTIL after FROM, e.g. 0-500+900-");
                }
                if (!from) return bad("FROM-UNTIL milliseconds, e.g. 0-500+900-");
                // Repeating the key adds periods to the list, whereas a repeated port or count
                // replaces the earlier value.
                b.plugged.emplace_back(*from, until);
            }
            if (b.plugged.empty()) return bad("FROM-UNTIL milliseconds, e.g. 0-500+900-");
        } else if (key == "silent-after") {
            // 0 is allowed and means silent from power-up on.
            const auto v = count(0);
            if (!v) return bad("a number of records");
            b.silentAfter = static_cast<std::uint32_t>(*v);
        } else if (key == "refuse-record" || key == "unplug-after") {
            // Starts at 1 because FaultyDevice counts a record before comparing, so 0 would never
            // match.
            const auto v = count(1);
            if (!v) return bad("a number of records from 1");
            (key == "refuse-record" ? b.refuseRecord : b.unplugAfter) = static_cast<std::uint32_t>(*v);
        } else if (key == "back-after-run") {
            const auto v = parseWhole(value, 0, kMaxMs);
            if (!v) return bad("milliseconds");
            // Counted from the moment the application has enumerated, not from the jump; 0 brings
            // the bootloader back with no further delay.
            b.backAfterRunMs = *v;
        } else if (key == "inaccessible" && eq == std::string_view::npos) {
            b.inaccessible = true;
        } else {
            error = fmt::format("--sim-board {}: no setting {} (port, plugged, silent-after, refuse-record, "
                                "unplug-after, back-after-run, inaccessible)", text, key);
            return std::nullopt;
        }
    }
    return std::make_pair(static_cast<std::uint32_t>(*number), b);
}

#if defined(_WIN32)
std::uint32_t simulatedErrorCode(std::uint32_t code) { return code; }
#else
// The simulated world keeps Windows' codes; on Linux a run tells them as the
// errno that the hidraw backend would give in its place.
std::uint32_t simulatedErrorCode(std::uint32_t code) {
    switch (code) {
        case kErrorFileNotFound: return ENOENT;
        case kErrorAccessDenied: return EACCES;
        case kErrorInvalidHandle: return EBADF;
        case kErrorGenFailure: return EIO;
        case kErrorInvalidParameter: return EINVAL;
        case kErrorInsufficientBuffer: return EMSGSIZE;
        case kErrorDeviceNotConnected: return ENODEV;
        case kErrorTimeout: return ETIMEDOUT;
        case kErrorInvalidUserBuffer: return EFAULT;
    }
    // A code with no case above passes through with its number unchanged.
    return code;
}
#endif

std::string simulatedErrorText(std::uint32_t code) {
#if !defined(_WIN32)
    return systemErrorText(simulatedErrorCode(code));
#else
    switch (code) {
        case kErrorFileNotFound: return "The system cannot find the file specified";
        case kErrorAccessDenied: return "Access is denied";
        case kErrorInvalidHandle: return "The handle is invalid";
        case kErrorGenFailure: return "A device attached to the system is not functioning";
        case kErrorInvalidParameter: return "The parameter is incorrect";
        case kErrorInsufficientBuffer: return "The data area passed to a system call is too small";
        case kErrorDeviceNotConnected: return "The device is not connected";
        case kErrorTimeout: return "This operation returned because the timeout period expired";
        case kErrorInvalidUserBuffer: return "The supplied user buffer is not valid for the requested operation";
    }
    return "system error " + std::to_string(code);
#endif
}

MemoryMap defaultSimulatedMap() {
    // Taken from a default bootloader configuration, so that the map told to others and the one
    // the simulated device uses without --sim options for it are the same values.
    const sim::BootloaderConfig defaults;
    return MemoryMap{defaults.flashBase, defaults.flashSize};
}

// Lives as long as the system, through all plugs and unplugs. The bootloader and device objects
// stay the same, while the path, the number and the interface ids are set again at each plug-in.
struct SimulatedSystem::Board {
    std::string port;
    std::u16string path;  // its bootloader's, while plugged in, or when it was last
    std::uint32_t number = 0;  // in its path
    bool inaccessible = false;
    std::optional<std::uint64_t> backAfterRunMs;
    std::shared_ptr<sim::Bootloader> boot;
    std::shared_ptr<FaultyDevice> device;
    // Keeps its old id after an unplug or a jump, so a set value alone doesn't say that the
    // bootloader is there; code that reads it must also ask world().present().
    std::optional<sim::InterfaceId> bootloader;   // present while in its bootloader
    std::optional<sim::InterfaceId> application;  // present while its application runs
    // True in the bootloader and in the application alike, and also in the gap between them.
    bool plugged = false;
    std::uint64_t plugs = 0;  // tells a jump's late events from those of a later plug
};

SimulatedSystem::SimulatedSystem(const SimOptions& o) {
    const std::uint64_t flashEach = o.map ? o.map->size : defaultSimulatedMap().size;
    // Checked before the world is touched, so a rejected set of options leaves a running
    // simulation as it was. The flash bounds count only when the image is held in memory; an
    // estimate, which holds none, may use a larger map.
    if ((o.holdsImage && (flashEach > kMaxSimulatedFlash || flashEach * o.devices > kMaxSimulatedFlashInAll)) ||
        o.devices > kMaxSimulatedDevices || o.boards.size() > o.devices)
        throw std::invalid_argument("a simulated system larger than its bounds");
    // Has to come before the first schedule() or attach(), as it clears what an earlier system
    // left in the shared world.
    world().reset();
    pace_.realtime = o.realtime;
    pace_.startReal = realMs();
    usb_ = o.usb;
    id_ = o.id;
    gPace = RealPace{o.realtime, pace_.startReal};
    sim::BootloaderConfig config;
    if (o.map) {
        config.flashBase = o.map->base;
        // A map's size has 64 bits and the configuration's has 32: a size of 0x1'0000'0000 would
        // be cast to 0 and is held at 0xFFFFFFFF instead.
        config.flashSize = static_cast<std::uint32_t>(std::min<std::uint64_t>(o.map->size, 0xFFFF'FFFFu));
    }
    config.holdsImage = o.holdsImage;
    if (!o.version.empty()) config.version = o.version;
    // --sim-log writes the whole log; otherwise the latest commands are
    // kept, and what was programmed is known all the same.
    if (o.holdsImage && o.wholeLog) config.logLimit = sim::kNoLogLimit;

    for (std::uint32_t i = 0; i < o.devices; ++i) {
        // The list of boards may be shorter than the number of devices; the rest get default
        // settings.
        const SimBoard given = i < o.boards.size() ? o.boards[i] : SimBoard{};
        auto board = std::make_unique<Board>();
        board->port = given.port.empty() ? "1-" + std::to_string(i + 1) : given.port;
        board->inaccessible = given.inaccessible || o.inaccessible;
        board->backAfterRunMs = given.backAfterRunMs;
        sim::BootloaderConfig own = config;
        if (!given.version.empty()) own.version = given.version;
        board->boot = std::make_shared<sim::Bootloader>(own);
        // A board's own value goes before the one for all boards. The test is whether a value was
        // given, not whether it is zero, so a board's silent-after=0 holds against a general 5.
        // The interrupt has no setting per board.
        FaultyDevice::Faults faults{given.silentAfter ? given.silentAfter : o.silentAfter,
                                    given.refuseRecord ? given.refuseRecord : o.refuseRecord,
                                    given.unplugAfter ? given.unplugAfter : o.unplugAfter, o.interruptAfter,
                                    o.usb.commandUs};
        board->device = std::make_shared<FaultyDevice>(
            board->boot, faults, [this, i] { unplug(i); }, [this, i] { jumped(i); });
        // Must come before the periods are handled, since plugIn(i) finds the board through
        // boards_[i].
        boards_.push_back(std::move(board));
        auto periods = given.plugged;
        if (periods.empty()) periods.emplace_back(o.appearAfterMs, std::nullopt);
        // For 0-500+900- this plugs the board in at once, then schedules an unplug at 500 ms and a
        // plug-in at 900 ms. A start of 0 isn't left to an event, so the board is already there
        // when the constructor returns.
        for (const auto& [from, until] : periods) {
            if (from == 0) {
                plugIn(i);
            } else {
                world().schedule(from, [this, i](sim::World&) { plugIn(i); });
            }
            if (until) world().schedule(*until, [this, i](sim::World&) { unplug(i); });
        }
    }
    // Goes by the world's time, so the signal comes when a transfer or a sleep has moved the clock
    // that far.
    if (o.interruptAtMs) world().schedule(*o.interruptAtMs, [](sim::World&) { std::raise(SIGINT); });
    // Something else on the bus, as on any real system.
    sim::InterfaceSpec keyboard;
#if defined(_WIN32)
    keyboard.path = u"\\\\?\\hid#vid_046d&pid_c077#7&keyboard";
#else
    keyboard.path = u"/dev/hidraw0";  // the bootloaders number from 1
#endif
    keyboard.vendorId = 0x046D;
    keyboard.productId = 0xC077;
    keyboard.port = "2-1";
    world().attach(std::move(keyboard));
}

// Called inside the world (its lock held), at the board's plug-in time.
void SimulatedSystem::plugIn(std::size_t i) {
    Board& b = *boards_[i];
    // Makes a second plug-in harmless: it would otherwise attach another interface and restart the
    // fault counts.
    if (b.plugged) return;
    b.plugged = true;
    ++b.plugs;
    // Done before the attach, so that the device starts afresh before a host can see it.
    b.device->powerUp();
    // The lowest number no present bootloader has, as hidraw numbers its nodes.
    const auto taken = [&](std::uint32_t n) {
        // A number is free again once its board has been unplugged or has jumped. If boards hold 1
        // and 2 and the first leaves, the next one plugged in gets 1, and the first returns as 3.
        // A path can therefore belong to different boards over time, which boardAt() allows for.
        for (const auto& other : boards_)
            if (other.get() != &b && other->bootloader && world().present(*other->bootloader) && other->number == n)
                return true;
        return false;
    };
    b.number = 1;
    while (taken(b.number)) ++b.number;
    b.path = toU16(simulatedPath(id_, b.number));
    sim::InterfaceSpec settings;
    settings.path = b.path;
    settings.vendorId = id_.vendorId;
    settings.productId = id_.productId;
    settings.device = b.device;
    settings.usb = usb_;
    settings.port = b.port;
    // The list covers 1 to 10'000, and its not being empty is also what diagnose() goes by.
    if (b.inaccessible)
        for (std::uint32_t n = 1; n <= 10'000; ++n) settings.faults.failingOpens.push_back(n);
    // A plug-in starts in the bootloader, so the application's id from before must not linger.
    b.application.reset();
    b.bootloader = world().attach(std::move(settings));
}

void SimulatedSystem::unplug(std::size_t i) {
    Board& b = *boards_[i];
    // A period's end and the unplug-after fault can both ask for an unplug; the later one finds
    // nothing to do.
    if (!b.plugged) return;
    b.plugged = false;
    // The board may be in either mode, and the bootloader's id may be stale after a jump, so only
    // an interface that is still present is detached.
    for (auto* iface : {&b.bootloader, &b.application})
        if (*iface && world().present(**iface)) world().detach(**iface);
    b.application.reset();
}

// The bootloader has left for the application (and detached itself): the
// application enumerates on the same port a little later.
void SimulatedSystem::jumped(std::size_t i) {
    // Copied now, to be compared when the event runs. If the board is pulled and plugged in again
    // before the application enumerates, plugs has gone from 1 to 2 and the event does nothing;
    // without this, an application would appear beside the new bootloader.
    const std::uint64_t plug = boards_[i]->plugs;
    world().scheduleAfter(kApplicationEnumerateMs, [this, i, plug](sim::World& w) {
        Board& b = *boards_[i];
        if (!b.plugged || b.plugs != plug) return;
        sim::InterfaceSpec app;
        app.path = toU16(fmt::format("\\\\?\\hid#vid_{:04x}&pid_{:04x}#{}&application", id_.vendorId,
                                     kApplicationProductId, b.port));
        app.vendorId = id_.vendorId;
        app.productId = kApplicationProductId;
        app.port = b.port;
        b.application = w.attach(std::move(app));
        if (b.backAfterRunMs)
            w.scheduleAfter(*b.backAfterRunMs, [this, i, plug](sim::World& world) {
                // Time has passed again since the application appeared, so the same test is needed
                // once more.
                Board& again = *boards_[i];
                if (!again.plugged || again.plugs != plug) return;
                // Still plugged in: the application starts the bootloader.
                if (again.application && world.present(*again.application)) world.detach(*again.application);
                // Cleared without an unplug, because plugIn() returns at once for a board that is
                // plugged in. It also raises plugs, which makes events left from this round void.
                again.plugged = false;
                plugIn(i);
            });
    });
}

SimulatedSystem::~SimulatedSystem() {
    // Events and devices in the world hold pointers to this object. The destructor's body runs
    // before the members go, so they are dropped while boards_ still exists.
    world().reset();
}

const Backend& SimulatedSystem::ops() const { return diagnosingSimulatedPlatform(); }

std::uint64_t SimulatedSystem::nowMs(void* user) {
    const auto* pace = static_cast<const Pace*>(user);
    std::uint64_t virtualNow = 0;
    {
        const auto guard = world().lock();
        virtualNow = world().now();
    }
    // Real time only holds the caller back; the value returned is the world's time in both modes.
    if (pace->realtime) {
        const std::uint64_t realElapsed = realMs() - pace->startReal;
        if (virtualNow > realElapsed) std::this_thread::sleep_for(std::chrono::milliseconds(virtualNow - realElapsed));
    }
    return virtualNow;
}

void SimulatedSystem::sleepMs(void* user, std::uint32_t ms) {
    {
        const auto guard = world().lock();
        // Moves the world's clock instead of waiting, so a run without realtime sleeps in no time.
        // The lock is let go before nowMs(), which takes it itself and may sleep for real.
        world().advance(ms);
    }
    nowMs(user);
}

// The clock carries a pointer to pace_, so it must not be used after this system is gone.
flash::Clock SimulatedSystem::clock() { return flash::Clock{&pace_, &nowMs, &sleepMs}; }

void WireSpan::frame(flash::Direction direction, const std::uint8_t* bytes, std::size_t n) {
    // A frame needs a second byte to have a command.
    if (n < 2) return;
    std::uint64_t now = 0;
    {
        const auto guard = world().lock();
        now = world().nowUs();
    }
    // The erase's and a record's command byte follow SOH unescaped (the
    // version's, 0x01, is escaped and not looked for); a reply echoes it.
    const std::uint8_t command = bytes[1];
    if (direction == flash::Direction::Sent) {
        // The first sending is kept and, below, the latest reply, so a span includes repeats. An
        // erase sent at 1 s and again at 2 s, with its reply at 3.5 s, counts as 2.5 s.
        if (command == 0x02 && !eraseSentUs) eraseSentUs = now;
        if (command == 0x03 && !firstRecordSentUs) firstRecordSentUs = now;
    } else {
        if (command == 0x02) eraseReplyUs = now;
        if (command == 0x03) lastRecordReplyUs = now;
    }
}

double WireSpan::eraseSeconds() const {
    return eraseSentUs && eraseReplyUs ? static_cast<double>(*eraseReplyUs - *eraseSentUs) / 1e6 : 0.0;
}

double WireSpan::recordSeconds() const {
    // A reply that isn't later than the first sending gives 0, as the unsigned difference could
    // wrap.
    return firstRecordSentUs && lastRecordReplyUs && *lastRecordReplyUs > *firstRecordSentUs
               ? static_cast<double>(*lastRecordReplyUs - *firstRecordSentUs) / 1e6
               : 0.0;
}

FlashEstimate estimateFlash(const std::vector<HexRecord>& records, const std::vector<ImageRun>& image,
                            std::optional<MemoryMap> map, const sim::UsbTiming& timing, flash::FlashOptions options) {
    FlashEstimate estimate;
    // Filled in first, so the limit is there even when the session can't be opened.
    estimate.wireLimit = sim::wireLimitBytesPerSecond(timing);
    SimOptions o;
    o.usb = timing;
    o.map = map;
    o.holdsImage = false;
    if (!o.map && !image.empty()) {
        // Expects the runs in ascending address order. Runs from 0x1000 up to one of 0x200 bytes
        // at 0x3000 give the end 0x3200 and a size of 0x2200. The sum is made in 64 bits, so an
        // image that reaches the top of the address space doesn't wrap.
        const std::uint64_t end = std::uint64_t{image.back().address} + image.back().bytes.size();
        o.map = MemoryMap{image.front().address, end - image.front().address};
    }
    options.run = false;  // the device would leave: nothing to learn from it
    // Resets the shared world, so an estimate must not be made while another simulated system is
    // in use.
    SimulatedSystem system(o);
    WireSpan span;
    flash::Session session(system.ops(), flash::SessionLimits{}, system.clock(), &span, nullptr);
    if (session.open(0, false).status != flash::OpenStatus::Opened) return estimate;
    // Taken after opening, so the seconds cover the flashing alone, in the world's time.
    const std::uint64_t start = world().nowUs();
    const flash::FlashReport report = session.flash(records, options);
    estimate.ok = report.ok();
    estimate.seconds = static_cast<double>(world().nowUs() - start) / 1e6;
    estimate.eraseSeconds = span.eraseSeconds();
    estimate.recordSeconds = span.recordSeconds();
    estimate.dataBytes = report.dataBytes;
    return estimate;
}

void SimulatedSystem::select(const std::u16string& path) {
    // A path that no board has had leaves the selection as it was.
    if (const auto board = boardAt(path)) selected_ = *board;
}

const sim::Bootloader* SimulatedSystem::device(std::size_t board) const {
    // The pointer belongs to the board and is good only while this system lives; an index out of
    // range gives null.
    return board < boards_.size() ? boards_[board]->boot.get() : nullptr;
}

std::optional<std::size_t> SimulatedSystem::boardAt(const std::u16string& path) const {
    const auto guard = world().lock();
    std::optional<std::size_t> last;
    for (std::size_t i = 0; i < boards_.size(); ++i) {
        if (boards_[i]->path != path) continue;
        // Boards can share a path when a number was reused. The one whose bootloader is present
        // wins; failing that, the last board in the list that had the path.
        if (boards_[i]->bootloader && world().present(*boards_[i]->bootloader)) return i;
        last = i;
    }
    return last;
}

bool SimulatedSystem::flashHolds(std::size_t board, const std::vector<ImageRun>& image) const {
    // programmedImage() takes this lock again further down, so it has to be one that a thread can
    // take twice.
    const auto guard = world().lock();
    const sim::Bootloader* boot = device(board);
    if (boot == nullptr) return false;
    bool same = true;
    // Checks both ways: here that the flash has the image's bytes, below that nothing was
    // programmed outside it.
    for (const ImageRun& run : image) same = same && boot->read(run.address, run.bytes.size()) == run.bytes;
    for (const ImageRun& p : programmedImage(board)) {
        bool inside = false;
        // A programmed run must fit within a single run of the image. As programmedImage() joins
        // ranges that touch, the image's touching runs must be joined too: 0x1000-0x10FF and
        // 0x1100-0x11FF given apart would not contain the joined 0x1000-0x11FF.
        for (const ImageRun& run : image)
            inside = inside || (p.address >= run.address &&
                                std::uint64_t{p.address} + p.bytes.size() <= std::uint64_t{run.address} + run.bytes.size());
        same = same && inside;
    }
    return same;
}

std::unique_ptr<sim::World::Participant> SimulatedSystem::shareTime() const {
    return std::make_unique<sim::World::Participant>(world());
}

bool SimulatedSystem::settled() const {
    const auto guard = world().lock();
    // Plug-ins and unplugs still to come count as pending too.
    return world().pendingEvents() == 0;
}

std::vector<DeviceCommand> SimulatedSystem::deviceLog(std::size_t board) const {
    const auto guard = world().lock();  // boards on other threads may be at work
    std::vector<DeviceCommand> log;
    const sim::Bootloader* boot = device(board);
    if (boot == nullptr) return log;
    // Copied out under the lock, so the caller can read the result while the boards go on. Unless
    // the whole log was asked for, it has only the latest commands.
    for (const sim::CommandRecord& c : boot->state().log)
        log.push_back(DeviceCommand{c.timeMs, c.command, c.accepted, c.reason, c.replied, c.recordType, c.address, c.length});
    return log;
}

std::optional<HexRecord> SimulatedSystem::startRecord(std::size_t board) const {
    const auto guard = world().lock();  // boards on other threads may be at work
    const sim::Bootloader* boot = device(board);
    // Both the address and the record type are needed to rebuild the record.
    if (boot == nullptr || !boot->state().startAddress || !boot->state().startRecordType) return std::nullopt;
    const std::uint32_t a = *boot->state().startAddress;
    HexRecord r;
    r.type = *boot->state().startRecordType;
    // The highest byte goes first: 0x08001234 becomes 08 00 12 34.
    r.data = {static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16), static_cast<std::uint8_t>(a >> 8),
              static_cast<std::uint8_t>(a)};
    r.madeUp = true;
    return r;
}

std::vector<ImageRun> SimulatedSystem::programmedImage(std::size_t board) const {
    const auto guard = world().lock();  // boards on other threads may be at work
    std::vector<ImageRun> image;
    const sim::Bootloader* boot = device(board);
    if (boot == nullptr) return image;
    // The data records carried out since the last erase, merged in address order.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges = boot->state().programmed;
    std::sort(ranges.begin(), ranges.end());
    for (const auto& [address, length] : ranges) {
        const std::uint64_t end = std::uint64_t{address} + length;
        // Joins ranges that overlap or just touch. From 0x100 and 0x108, 0x10 bytes each, the
        // first run ends at 0x110 and the second range at 0x118, so only the 8 bytes from 0x110
        // are read and added. A range that lies wholly inside the run adds nothing.
        if (!image.empty() && std::uint64_t{image.back().address} + image.back().bytes.size() >= address) {
            ImageRun& run = image.back();
            const std::uint64_t runEnd = std::uint64_t{run.address} + run.bytes.size();
            if (end > runEnd) {
                const auto more = boot->read(static_cast<std::uint32_t>(runEnd), static_cast<std::size_t>(end - runEnd));
                run.bytes.insert(run.bytes.end(), more.begin(), more.end());
            }
        } else {
            // The bytes come from the flash as it is now, so where records overlapped, the result
            // shows what the flash ended up with.
            image.push_back({address, boot->read(address, length)});
        }
    }
    return image;
}

}  // namespace vellix::cli
