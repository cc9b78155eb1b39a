#include "cli/sim_setup.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>

#include "sim/platform_simulated.h"
#include "sim/record_faults.h"
#include "sim/world.h"

namespace vellix::cli {
namespace {

using sim::world;

std::uint64_t realMs() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// What a system with a diagnostics service would say about the world.
std::int32_t diagnose(std::uint16_t vendorId, std::uint16_t productId, PresenceReport* report) {
    *report = PresenceReport{};
    sim::World& w = world();
    for (sim::InterfaceId id = 0; id < w.interfaceCount(); ++id) {
        if (!w.present(id) || w.settings(id).vendorId != vendorId || w.settings(id).productId != productId) continue;
        ++report->present;
        if (!w.settings(id).faults.failingOpens.empty()) {
            if (report->inaccessible++ == 0) {
                report->firstError = sim::kErrorAccessDenied;
                const std::string path = sim::toUtf8(w.settings(id).path);
                const std::size_t n = std::min(path.size(), sizeof report->firstPath - 1);
                std::copy(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(n), report->firstPath);
                report->firstPath[n] = 0;
            }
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
    const std::uint64_t virtualNow = world().now();
    const std::uint64_t realElapsed = realMs() - gPace.startReal;
    if (virtualNow > realElapsed) std::this_thread::sleep_for(std::chrono::milliseconds(virtualNow - realElapsed));
}

TransferResult pacedWrite(OsHandle handle, const std::uint8_t* report, std::uint32_t length, std::uint32_t timeoutMs) {
    const TransferResult r = simulatedPlatform().writeFile(handle, report, length, timeoutMs);
    catchUp();
    return r;
}

TransferResult pacedRead(OsHandle handle, std::uint8_t* buffer, std::uint32_t length, std::uint32_t timeoutMs) {
    const TransferResult r = simulatedPlatform().readFile(handle, buffer, length, timeoutMs);
    catchUp();
    return r;
}

// Each simulated device on a port of a hub of its own, "1-N" for the Nth;
// what else is on the bus tells no port.
std::vector<std::u16string> gPortPaths;

std::uint32_t describePort(const char16_t* path, char* out, std::uint32_t size) {
    for (std::size_t i = 0; i < gPortPaths.size(); ++i)
        if (gPortPaths[i] == path) {
            const std::string port = "1-" + std::to_string(i + 1);
            if (port.size() + 1 > size) return 0;
            std::copy(port.begin(), port.end(), out);
            out[port.size()] = 0;
            return static_cast<std::uint32_t>(port.size());
        }
    return 0;
}

const PlatformOps& diagnosingSimulatedPlatform() {
    static const PlatformOps ops = [] {
        PlatformOps o = simulatedPlatform();
        o.diagnosePresence = &diagnose;
        o.describePort = &describePort;
        o.writeFile = &pacedWrite;
        o.readFile = &pacedRead;
        return o;
    }();
    return ops;
}

}  // namespace

std::string simulatedErrorText(std::uint32_t code) {
    switch (code) {
        case sim::kErrorFileNotFound: return "The system cannot find the file specified";
        case sim::kErrorAccessDenied: return "Access is denied";
        case sim::kErrorInvalidHandle: return "The handle is invalid";
        case sim::kErrorGenFailure: return "A device attached to the system is not functioning";
        case sim::kErrorInvalidParameter: return "The parameter is incorrect";
        case sim::kErrorInsufficientBuffer: return "The data area passed to a system call is too small";
        case sim::kErrorDeviceNotConnected: return "The device is not connected";
        case sim::kErrorTimeout: return "This operation returned because the timeout period expired";
        case sim::kErrorInvalidUserBuffer: return "The supplied user buffer is not valid for the requested operation";
    }
    return "system error " + std::to_string(code);
}

MemoryMap defaultSimulatedMap() {
    const sim::BootloaderConfig defaults;
    return MemoryMap{defaults.flashBase, defaults.flashSize};
}

SimulatedSystem::SimulatedSystem(const SimOptions& o) {
    const std::uint64_t flashEach = o.map ? o.map->size : defaultSimulatedMap().size;
    if ((o.holdsImage && (flashEach > kMaxSimulatedFlash || flashEach * o.devices > kMaxSimulatedFlashInAll)) ||
        o.devices > kMaxSimulatedDevices)
        throw std::invalid_argument("a simulated system larger than its bounds");
    world().reset();
    pace_.realtime = o.realtime;
    pace_.startReal = realMs();
    gPace = RealPace{o.realtime, pace_.startReal};
    sim::BootloaderConfig config;
    if (o.map) {
        config.flashBase = o.map->base;
        config.flashSize = static_cast<std::uint32_t>(std::min<std::uint64_t>(o.map->size, 0xFFFF'FFFFu));
    }
    config.holdsImage = o.holdsImage;
    if (!o.version.empty()) config.version = o.version;
    // The image written out and --sim-log come from the whole log; a device
    // for timing alone keeps only the latest.
    if (o.holdsImage) config.logLimit = sim::kNoLogLimit;

    gPortPaths.clear();
    for (std::uint32_t i = 0; i < o.devices; ++i) {
        auto boot = std::make_shared<sim::Bootloader>(config);
        devices_.push_back(boot);
        sim::InterfaceSpec settings;
        // As Windows names a HID interface: the IDs, then an instance of its own.
        const std::string path = fmt::format("\\\\?\\hid#vid_{:04x}&pid_{:04x}#{}&simulated#{{4d1e55b2-f16f-11cf-88cb-001111000030}}",
                                             o.id.vendorId, o.id.productId, i + 1);
        settings.path.assign(path.begin(), path.end());
        paths_.push_back(settings.path);
        gPortPaths.push_back(settings.path);
        settings.vendorId = o.id.vendorId;
        settings.productId = o.id.productId;
        sim::RecordFaults faults{o.silentAfter, o.refuseRecord, o.unplugAfter, {}};
        if (o.interruptAfter)
            faults.afterRecord = [n = *o.interruptAfter](std::uint32_t records) {
                if (records == n) std::raise(SIGINT);
            };
        settings.device = std::make_shared<sim::FaultyBootloader>(boot, std::move(faults), o.usb.commandUs);
        settings.usb = o.usb;
        if (o.inaccessible)
            for (std::uint32_t n = 1; n <= 10'000; ++n) settings.faults.failingOpens.push_back(n);
        if (o.appearAfterMs == 0) {
            world().attach(std::move(settings));
        } else {
            world().schedule(o.appearAfterMs, [settings](sim::World& w) { w.attach(settings); });
        }
    }
    // Something else on the bus, as on any real system.
    world().attach(sim::InterfaceSpec{u"\\\\?\\hid#vid_046d&pid_c077#7&keyboard", 0x046D, 0xC077, 0x0100, nullptr, {}, {}});
}

SimulatedSystem::~SimulatedSystem() {
    world().reset();
    gPortPaths.clear();
}

const PlatformOps& SimulatedSystem::ops() const { return diagnosingSimulatedPlatform(); }

std::uint64_t SimulatedSystem::nowMs(void* user) {
    const auto* pace = static_cast<const Pace*>(user);
    const std::uint64_t virtualNow = world().now();
    if (pace->realtime) {
        const std::uint64_t realElapsed = realMs() - pace->startReal;
        if (virtualNow > realElapsed) std::this_thread::sleep_for(std::chrono::milliseconds(virtualNow - realElapsed));
    }
    return virtualNow;
}

void SimulatedSystem::sleepMs(void* user, std::uint32_t ms) {
    world().advance(ms);
    nowMs(user);
}

flash::Clock SimulatedSystem::clock() { return flash::Clock{&pace_, &nowMs, &sleepMs}; }

void WireSpan::frame(flash::Direction direction, const std::uint8_t* bytes, std::size_t n) {
    if (n < 2) return;
    const std::uint64_t now = world().nowUs();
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
                            std::optional<MemoryMap> map, const sim::UsbTiming& timing, flash::FlashOptions options) {
    FlashEstimate estimate;
    estimate.wireLimit = sim::wireLimitBytesPerSecond(timing);
    SimOptions o;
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
    for (std::size_t i = 0; i < paths_.size(); ++i)
        if (paths_[i] == path) selected_ = i;
}

const sim::Bootloader* SimulatedSystem::device() const {
    return selected_ < devices_.size() ? devices_[selected_].get() : nullptr;
}

std::vector<DeviceCommand> SimulatedSystem::deviceLog() const {
    std::vector<DeviceCommand> log;
    const sim::Bootloader* boot = device();
    if (boot == nullptr) return log;
    for (const sim::CommandRecord& c : boot->state().log)
        log.push_back(DeviceCommand{c.timeMs, c.command, c.accepted, c.reason, c.replied, c.recordType, c.address, c.length});
    return log;
}

std::optional<HexRecord> SimulatedSystem::startRecord() const {
    const sim::Bootloader* boot = device();
    if (boot == nullptr || !boot->state().startAddress || !boot->state().startRecordType) return std::nullopt;
    const std::uint32_t a = *boot->state().startAddress;
    HexRecord r;
    r.type = *boot->state().startRecordType;
    r.data = {static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16), static_cast<std::uint8_t>(a >> 8),
              static_cast<std::uint8_t>(a)};
    r.madeUp = true;
    return r;
}

std::vector<ImageRun> SimulatedSystem::programmedImage() const {
    std::vector<ImageRun> image;
    const sim::Bootloader* boot = device();
    if (boot == nullptr) return image;
    // The data records carried out since the last erase, merged in address order.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    for (const sim::CommandRecord& c : boot->state().log) {
        if (!c.accepted || !c.command) continue;
        if (*c.command == 0x02) ranges.clear();
        if (*c.command == 0x03 && c.recordType == std::uint8_t{0} && c.length > 0) ranges.emplace_back(c.address, c.length);
    }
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

}  // namespace vellix::cli
