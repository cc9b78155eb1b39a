#include "sim/simulated_system.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "device/device_search.h"
#include "sim/backend.h"
#include "sim/record_faults.h"

namespace vellix::sim {
namespace {

std::u16string toU16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::uint64_t realMs() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// What a system with a diagnostics service would say about the world.
std::int32_t diagnose(std::uint16_t vendorId, std::uint16_t productId, PresenceReport* report) {
    *report = PresenceReport{};
    World& w = world();
    const auto guard = w.lock();
    for (InterfaceId id = 0; id < w.interfaceCount(); ++id) {
        if (!w.present(id) || w.settings(id).vendorId != vendorId || w.settings(id).productId != productId) continue;
        ++report->present;
        if (!w.settings(id).faults.failingOpens.empty()) {
            const std::string path = toUtf8(w.settings(id).path);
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
RealPace gPace;

// Waits until real time has caught up with the world's, so that a transfer
// the simulated device makes slow is slow for the run too.
void catchUp() {
    if (!gPace.realtime) return;
    std::uint64_t virtualNow = 0;
    {
        const auto guard = world().lock();
        virtualNow = world().now();
    }
    const std::uint64_t realElapsed = realMs() - gPace.startReal;
    if (virtualNow > realElapsed) std::this_thread::sleep_for(std::chrono::milliseconds(virtualNow - realElapsed));
}

TransferResult paced(TransferResult r) {
    catchUp();
    return r;
}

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
    char path[128];
    std::snprintf(path, sizeof path, "\\\\?\\hid#vid_%04x&pid_%04x#%u&simulated#{4d1e55b2-f16f-11cf-88cb-001111000030}",
                  static_cast<unsigned>(id.vendorId), static_cast<unsigned>(id.productId), static_cast<unsigned>(number));
    return path;
#else
    (void)id;
    return "/dev/hidraw" + std::to_string(number);
#endif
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
    return code;
}
#endif

MemoryMap defaultSimulatedMap() {
    const BootloaderConfig defaults;
    return MemoryMap{defaults.flashBase, defaults.flashSize};
}

struct SimulatedSystem::Board {
    std::string port;
    std::u16string path;  // its bootloader's, while plugged in, or when it was last
    std::uint32_t number = 0;  // in its path
    bool inaccessible = false;
    std::optional<std::uint64_t> backAfterRunMs;
    std::shared_ptr<Bootloader> boot;
    std::shared_ptr<FaultyBootloader> device;
    std::optional<InterfaceId> bootloader;   // present while in its bootloader
    std::optional<InterfaceId> application;  // present while its application runs
    bool plugged = false;
    std::uint64_t plugs = 0;  // tells a jump's late events from those of a later plug
};

SimulatedSystem::SimulatedSystem(const Scenario& o) {
    const std::uint64_t flashEach = o.map ? o.map->size : defaultSimulatedMap().size;
    if ((o.holdsImage && (flashEach > kMaxSimulatedFlash || flashEach * o.devices > kMaxSimulatedFlashInAll)) ||
        o.devices > kMaxSimulatedDevices || o.boards.size() > o.devices)
        throw std::invalid_argument("a simulated system larger than its bounds");
    world().reset();
    pace_.realtime = o.realtime;
    pace_.startReal = realMs();
    usb_ = o.usb;
    id_ = o.id;
    gPace = RealPace{o.realtime, pace_.startReal};
    BootloaderConfig config;
    if (o.map) {
        config.flashBase = o.map->base;
        config.flashSize = static_cast<std::uint32_t>(std::min<std::uint64_t>(o.map->size, 0xFFFF'FFFFu));
    }
    config.holdsImage = o.holdsImage;
    if (!o.version.empty()) config.version = o.version;
    // --sim-log writes the whole log; otherwise the latest commands are
    // kept, and what was programmed is known all the same.
    if (o.holdsImage && o.wholeLog) config.logLimit = kNoLogLimit;

    for (std::uint32_t i = 0; i < o.devices; ++i) {
        const BoardSettings given = i < o.boards.size() ? o.boards[i] : BoardSettings{};
        auto board = std::make_unique<Board>();
        board->port = given.port.empty() ? "1-" + std::to_string(i + 1) : given.port;
        board->inaccessible = given.inaccessible || o.inaccessible;
        board->backAfterRunMs = given.backAfterRunMs;
        BootloaderConfig own = config;
        if (!given.version.empty()) own.version = given.version;
        board->boot = std::make_shared<Bootloader>(own);
        RecordFaults faults;
        faults.silentAfter = given.silentAfter ? given.silentAfter : o.silentAfter;
        faults.refuseRecord = given.refuseRecord ? given.refuseRecord : o.refuseRecord;
        faults.unplugAfter = given.unplugAfter ? given.unplugAfter : o.unplugAfter;
        // Ctrl-C after a record the device took.
        if (o.interruptAfter)
            faults.afterRecord = [after = *o.interruptAfter, refuse = faults.refuseRecord](std::uint32_t records) {
                if (records == after && !(refuse && *refuse == records)) std::raise(SIGINT);
            };
        faults.unplug = [this, i](World&) { unplug(i); };
        faults.jumped = [this, i] { jumped(i); };
        faults.refusal = "--sim-refuse-record";
        board->device = std::make_shared<FaultyBootloader>(board->boot, std::move(faults), o.usb.commandUs);
        boards_.push_back(std::move(board));
        auto periods = given.plugged;
        if (periods.empty()) periods.emplace_back(o.appearAfterMs, std::nullopt);
        for (const auto& [from, until] : periods) {
            if (from == 0) {
                plugIn(i);
            } else {
                world().schedule(from, [this, i](World&) { plugIn(i); });
            }
            if (until) world().schedule(*until, [this, i](World&) { unplug(i); });
        }
    }
    if (o.interruptAtMs) world().schedule(*o.interruptAtMs, [](World&) { std::raise(SIGINT); });
    // Something else on the bus, as on any real system.
    InterfaceSpec keyboard;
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
    if (b.plugged) return;
    b.plugged = true;
    ++b.plugs;
    b.device->powerUp();
    // The lowest number no present bootloader has, as hidraw numbers its nodes.
    const auto taken = [&](std::uint32_t n) {
        for (const auto& other : boards_)
            if (other.get() != &b && other->bootloader && world().present(*other->bootloader) && other->number == n)
                return true;
        return false;
    };
    b.number = 1;
    while (taken(b.number)) ++b.number;
    b.path = toU16(simulatedPath(id_, b.number));
    InterfaceSpec settings;
    settings.path = b.path;
    settings.vendorId = id_.vendorId;
    settings.productId = id_.productId;
    settings.device = b.device;
    settings.usb = usb_;
    settings.port = b.port;
    if (b.inaccessible)
        for (std::uint32_t n = 1; n <= 10'000; ++n) settings.faults.failingOpens.push_back(n);
    b.application.reset();
    b.bootloader = world().attach(std::move(settings));
}

void SimulatedSystem::unplug(std::size_t i) {
    Board& b = *boards_[i];
    if (!b.plugged) return;
    b.plugged = false;
    for (auto* iface : {&b.bootloader, &b.application})
        if (*iface && world().present(**iface)) world().detach(**iface);
    b.application.reset();
}

// The bootloader has left for the application (and detached itself): the
// application enumerates on the same port a little later.
void SimulatedSystem::jumped(std::size_t i) {
    const std::uint64_t plug = boards_[i]->plugs;
    world().scheduleAfter(kApplicationEnumerateMs, [this, i, plug](World& w) {
        Board& b = *boards_[i];
        if (!b.plugged || b.plugs != plug) return;
        InterfaceSpec app;
        char prefix[64];
        std::snprintf(prefix, sizeof prefix, "\\\\?\\hid#vid_%04x&pid_%04x#", static_cast<unsigned>(id_.vendorId),
                      static_cast<unsigned>(kApplicationProductId));
        app.path = toU16(prefix + b.port + "&application");
        app.vendorId = id_.vendorId;
        app.productId = kApplicationProductId;
        app.port = b.port;
        b.application = w.attach(std::move(app));
        if (b.backAfterRunMs)
            w.scheduleAfter(*b.backAfterRunMs, [this, i, plug](World& world) {
                Board& again = *boards_[i];
                if (!again.plugged || again.plugs != plug) return;
                // Still plugged in: the application starts the bootloader.
                if (again.application && world.present(*again.application)) world.detach(*again.application);
                again.plugged = false;
                plugIn(i);
            });
    });
}

SimulatedSystem::~SimulatedSystem() {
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
    if (pace->realtime) {
        const std::uint64_t realElapsed = realMs() - pace->startReal;
        if (virtualNow > realElapsed) std::this_thread::sleep_for(std::chrono::milliseconds(virtualNow - realElapsed));
    }
    return virtualNow;
}

void SimulatedSystem::sleepMs(void* user, std::uint32_t ms) {
    {
        const auto guard = world().lock();
        world().advance(ms);
    }
    nowMs(user);
}

flash::Clock SimulatedSystem::clock() { return flash::Clock{&pace_, &nowMs, &sleepMs}; }

void WireSpan::frame(flash::Direction direction, const std::uint8_t* bytes, std::size_t n) {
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
    return firstRecordSentUs && lastRecordReplyUs && *lastRecordReplyUs > *firstRecordSentUs
               ? static_cast<double>(*lastRecordReplyUs - *firstRecordSentUs) / 1e6
               : 0.0;
}

FlashEstimate estimateFlash(const std::vector<HexRecord>& records, const std::vector<ImageRun>& image,
                            std::optional<MemoryMap> map, const UsbTiming& timing, flash::FlashOptions options) {
    FlashEstimate estimate;
    estimate.wireLimit = wireLimitBytesPerSecond(timing);
    Scenario o;
    o.usb = timing;
    o.map = map;
    o.holdsImage = false;
    if (!o.map && !image.empty()) {
        const std::uint64_t end = std::uint64_t{image.back().address} + image.back().bytes.size();
        o.map = MemoryMap{image.front().address, end - image.front().address};
    }
    options.run = false;  // the device would leave: nothing to learn from it
    SimulatedSystem system(o);
    WireSpan span;
    flash::Session session(system.ops(), flash::SessionLimits{}, system.clock(), &span, nullptr);
    if (session.open(0, false).status != flash::OpenStatus::Opened) return estimate;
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
    if (const auto board = boardAt(path)) selected_ = *board;
}

const Bootloader* SimulatedSystem::device(std::size_t board) const {
    return board < boards_.size() ? boards_[board]->boot.get() : nullptr;
}

std::optional<std::size_t> SimulatedSystem::boardAt(const std::u16string& path) const {
    const auto guard = world().lock();
    std::optional<std::size_t> last;
    for (std::size_t i = 0; i < boards_.size(); ++i) {
        if (boards_[i]->path != path) continue;
        if (boards_[i]->bootloader && world().present(*boards_[i]->bootloader)) return i;
        last = i;
    }
    return last;
}

bool SimulatedSystem::flashHolds(std::size_t board, const std::vector<ImageRun>& image) const {
    const auto guard = world().lock();
    const Bootloader* boot = device(board);
    if (boot == nullptr) return false;
    bool same = true;
    for (const ImageRun& run : image) same = same && boot->read(run.address, run.bytes.size()) == run.bytes;
    for (const ImageRun& p : programmedImage(board)) {
        bool inside = false;
        for (const ImageRun& run : image)
            inside = inside || (p.address >= run.address &&
                                std::uint64_t{p.address} + p.bytes.size() <= std::uint64_t{run.address} + run.bytes.size());
        same = same && inside;
    }
    return same;
}

std::unique_ptr<World::Participant> SimulatedSystem::shareTime() const {
    return std::make_unique<World::Participant>(world());
}

bool SimulatedSystem::settled() const {
    const auto guard = world().lock();
    return world().pendingEvents() == 0;
}

std::vector<CommandRecord> SimulatedSystem::deviceLog(std::size_t board) const {
    const auto guard = world().lock();  // boards on other threads may be at work
    const Bootloader* boot = device(board);
    if (boot == nullptr) return {};
    return std::vector<CommandRecord>(boot->state().log.begin(), boot->state().log.end());
}

std::optional<HexRecord> SimulatedSystem::startRecord(std::size_t board) const {
    const auto guard = world().lock();  // boards on other threads may be at work
    const Bootloader* boot = device(board);
    if (boot == nullptr || !boot->state().startAddress || !boot->state().startRecordType) return std::nullopt;
    const std::uint32_t a = *boot->state().startAddress;
    HexRecord r;
    r.type = *boot->state().startRecordType;
    r.data = {static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16), static_cast<std::uint8_t>(a >> 8),
              static_cast<std::uint8_t>(a)};
    r.madeUp = true;
    return r;
}

std::vector<ImageRun> SimulatedSystem::programmedImage(std::size_t board) const {
    const auto guard = world().lock();  // boards on other threads may be at work
    std::vector<ImageRun> image;
    const Bootloader* boot = device(board);
    if (boot == nullptr) return image;
    // The data records carried out since the last erase, merged in address order.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges = boot->state().programmed;
    std::sort(ranges.begin(), ranges.end());
    for (const auto& [address, length] : ranges) {
        const std::uint64_t end = std::uint64_t{address} + length;
        if (!image.empty() && std::uint64_t{image.back().address} + image.back().bytes.size() >= address) {
            ImageRun& run = image.back();
            const std::uint64_t runEnd = std::uint64_t{run.address} + run.bytes.size();
            if (end > runEnd) {
                const auto more = boot->read(static_cast<std::uint32_t>(runEnd), static_cast<std::size_t>(end - runEnd));
                run.bytes.insert(run.bytes.end(), more.begin(), more.end());
            }
        } else {
            image.push_back({address, boot->read(address, length)});
        }
    }
    return image;
}

}  // namespace vellix::sim
