// The simulated twin of the flash library: its system is the simulated HID
// world with strict bootloaders plugged in, shaped by the calls of
// vellix_flash_sim.h. The world is one per process and not thread-safe, so
// every call of the twin takes its turn under one lock.
#ifndef VELLIX_FLASH_BUILDING
#define VELLIX_FLASH_BUILDING
#endif
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/system.h"
#include "sim/bootloader.h"
#include "sim/backend.h"
#include "sim/record_faults.h"
#include "sim/world.h"
#include "vellix/vellix_flash_sim.h"

namespace vellix::api {
namespace {

using sim::world;

constexpr unsigned int kMaxDevices = 16;
constexpr unsigned int kMaxFlashBytes = 16u << 20;  // each device holds its flash in memory
constexpr std::uint32_t kFailingOpens = 10'000;

struct Device {
    std::shared_ptr<sim::Bootloader> boot;
    std::shared_ptr<sim::FaultyBootloader> front;
    sim::InterfaceSpec iface;  // as it was when last unplugged: it comes back so
    sim::InterfaceId id = 0;
    bool plugged = false;
};

struct System {
    sim::BootloaderConfig config;
    std::vector<Device> devices;
    unsigned int generation = 0;  // devices made afresh: scheduled plug-ins of the old ones do nothing
};

System& simulated() {
    static System system;
    return system;
}

std::recursive_mutex& systemLock() {
    static std::recursive_mutex lock;
    return lock;
}

// The twin speaks its system's language: a host tried on it sees the paths,
// ports and error codes that the real library gives on the same system.
std::u16string utf16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

#if defined(_WIN32)
std::u16string pathOf(unsigned int i) {
    return u"\\\\?\\hid#vid_04d8&pid_003c#" + utf16(std::to_string(i + 1)) +
           u"&simulated#{4d1e55b2-f16f-11cf-88cb-001111000030}";
}
constexpr char16_t kOtherDevicePath[] = u"\\\\?\\hid#vid_046d&pid_c077#7&keyboard";
std::string portName(unsigned int i) {
    char port[32];
    std::snprintf(port, sizeof port, "Port_#%04u.Hub_#0001", i + 1);
    return port;
}
#else
// hidraw0 is the other device on the bus; the bootloaders sit behind a hub.
std::u16string pathOf(unsigned int i) { return utf16("/dev/hidraw" + std::to_string(i + 1)); }
constexpr char16_t kOtherDevicePath[] = u"/dev/hidraw0";
std::string portName(unsigned int i) { return "1-2." + std::to_string(i + 1); }

// The world answers with Windows' codes; hidraw's would be errno values.
std::uint32_t errnoOf(std::uint32_t code) {
    switch (code) {
        case kErrorFileNotFound: return ENOENT;
        case kErrorAccessDenied: return EACCES;
        case kErrorInvalidHandle: return EBADF;
        case kErrorInvalidParameter: return EINVAL;
        case kErrorInsufficientBuffer: return EMSGSIZE;
        case kErrorDeviceNotConnected: return ENODEV;
        case kErrorTimeout: return ETIMEDOUT;
        case kErrorInvalidUserBuffer: return EFAULT;
        case 0: return 0;
        default: return EIO;
    }
}
TransferResult inErrno(TransferResult r) {
    r.errorCode = errnoOf(r.errorCode);
    return r;
}
// As hidraw's backend tells it: a device that is listed but refuses this
// process, named by its node, with errno's code.
std::int32_t diagnose(std::uint16_t vendorId, std::uint16_t productId, PresenceReport* report);

const Backend& linuxSpeaking() {
    static const PresentedSimulation backend{&diagnose, &inErrno};
    return backend;
}
#endif

void plug(Device& d) {
    if (d.plugged && world().present(d.id)) return;
    d.boot->state().jumped = false;  // plugged in again, it starts in its bootloader
    d.id = world().attach(d.iface);
    d.plugged = true;
}

void unplug(Device& d) {
    if (!d.plugged) return;
    if (world().present(d.id)) {
        d.iface = world().settings(d.id);
        world().detach(d.id);
    }
    d.plugged = false;
}

// Fresh devices under the current configuration. The world starts afresh
// when no session holds a handle in it (else a handle number could come
// again for another device); otherwise the old devices are unplugged, and
// their handles fail as an unplugged device's do.
void makeDevices(unsigned int count) {
    System& s = simulated();
    if (world().openHandleCount() == 0) {
        world().reset();
        // Something else on the bus, as on any real system.
        world().attach(sim::InterfaceSpec{kOtherDevicePath, 0x046D, 0xC077, 0x0100, nullptr, {}, {}});
    } else {
        for (Device& d : s.devices) unplug(d);
    }
    ++s.generation;
    s.devices.clear();
    for (unsigned int i = 0; i < count; ++i) {
        Device d;
        d.boot = std::make_shared<sim::Bootloader>(s.config);
        d.front = std::make_shared<sim::FaultyBootloader>(d.boot, sim::RecordFaults{}, s.config.replyDelayMs * 1000);
        d.iface.path = pathOf(i);
        d.iface.vendorId = kVendorId;
        d.iface.productId = kProductId;
        d.iface.device = d.front;
        plug(d);
        s.devices.push_back(std::move(d));
    }
}

std::uint64_t worldNow(void*) { return world().now(); }
void worldSleep(void*, std::uint32_t ms) { world().advance(ms); }

// One control call: under the lock, nothing escapes into the host.
template <class R, class Body>
R control(R failure, Body&& body) noexcept {
    try {
        std::lock_guard<std::recursive_mutex> hold(systemLock());
        return body(simulated());
    } catch (...) {
        return failure;
    }
}

Device* deviceAt(System& s, unsigned int i) { return i < s.devices.size() ? &s.devices[i] : nullptr; }

vellix_result setFault(Device& d, int fault, unsigned int value) {
    sim::RecordFaults& f = d.front->faults();
    const auto after = [&](std::optional<std::uint32_t>& count) {
        if (value == 0)
            count.reset();
        else
            count = d.front->records() + value;
    };
    switch (fault) {
        case VELLIX_FAULT_SILENT: d.boot->faults.silent = value != 0; return VELLIX_OK;
        case VELLIX_FAULT_SILENT_AFTER: after(f.silentAfter); return VELLIX_OK;
        case VELLIX_FAULT_REFUSE_RECORD: after(f.refuseRecord); return VELLIX_OK;
        case VELLIX_FAULT_UNPLUG_AFTER: after(f.unplugAfter); return VELLIX_OK;
        case VELLIX_FAULT_DROP_REPLIES: d.boot->faults.dropReplies = value; return VELLIX_OK;
        case VELLIX_FAULT_WRITE_FAILURES:
        case VELLIX_FAULT_READ_FAILURES: {
            sim::InterfaceFaults& faults = d.plugged && world().present(d.id) ? world().faults(d.id) : d.iface.faults;
            (fault == VELLIX_FAULT_WRITE_FAILURES ? faults.writeFailures : faults.readFailures) = value;
            return VELLIX_OK;
        }
        case VELLIX_FAULT_INACCESSIBLE: {
            // On a fresh interface, whose opens count from 1.
            const bool was = d.plugged;
            unplug(d);
            d.iface.faults.failingOpens.clear();
            if (value != 0)
                for (std::uint32_t n = 1; n <= kFailingOpens; ++n) d.iface.faults.failingOpens.push_back(n);
            if (was) plug(d);
            return VELLIX_OK;
        }
        case VELLIX_FAULT_APPEAR_AFTER_MS: {
            unplug(d);
            const unsigned int generation = simulated().generation;
            const std::size_t index = static_cast<std::size_t>(&d - simulated().devices.data());
            world().scheduleAfter(value, [generation, index](sim::World&) {
                System& s = simulated();
                if (s.generation == generation && index < s.devices.size()) plug(s.devices[index]);
            });
            return VELLIX_OK;
        }
        default: return VELLIX_INVALID_ARGUMENT;
    }
}

#if !defined(_WIN32)
std::int32_t diagnose(std::uint16_t vendorId, std::uint16_t productId, PresenceReport* report) {
    *report = PresenceReport{};
    if (vendorId != kVendorId || productId != kProductId) return 1;
    for (Device& d : simulated().devices) {
        if (!d.plugged || !world().present(d.id)) continue;
        ++report->present;
        if (world().faults(d.id).failingOpens.empty() || report->inaccessible++ > 0) continue;
        report->firstError = EACCES;
        const std::string path(d.iface.path.begin(), d.iface.path.end());  // the twin's paths are ASCII
        std::snprintf(report->firstPath, sizeof report->firstPath, "%s", path.c_str());
    }
    return 1;
}
#endif

// Plugged in when the library loads, so that a host finds a device without
// any set-up.
const bool kReadyAtLoad = [] {
    vellix_simulation_reset();
    return true;
}();

}  // namespace

}  // namespace vellix::api

// ---- the system the twin's sessions talk to ------------------------------------

// The twin is its own wiring (host/system.h): the world speaks its system's
// language here, and the twin's devices name their ports.
namespace vellix::host {

using api::portName;
using api::simulated;
using api::System;
using api::systemLock;

#if defined(_WIN32)
const Backend& systemBackend() { return simulatedBackend(); }
#else
const Backend& systemBackend() { return api::linuxSpeaking(); }
#endif

flash::Clock systemClock() { return flash::Clock{nullptr, &api::worldNow, &api::worldSleep}; }

std::string portOf(const std::u16string& path) {
    const System& s = simulated();
    for (std::size_t i = 0; i < s.devices.size(); ++i) {
        if (s.devices[i].iface.path == path) return portName(static_cast<unsigned int>(i));
    }
    return "";
}

void enterSystem() { systemLock().lock(); }
void leaveSystem() noexcept { systemLock().unlock(); }

}  // namespace vellix::host

using namespace vellix::api;

extern "C" {

VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_simulation_reset(void) {
    return control(VELLIX_NO_MEMORY, [](System& s) {
        s.config = vellix::sim::BootloaderConfig{};
        makeDevices(1);
        return VELLIX_OK;
    });
}

VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_simulation_set_devices(unsigned int count) {
    if (count > kMaxDevices) return VELLIX_INVALID_ARGUMENT;
    return control(VELLIX_NO_MEMORY, [&](System&) {
        makeDevices(count);
        return VELLIX_OK;
    });
}

VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_simulation_set_memory_map(unsigned int base,
                                                                                 unsigned int size) {
    if (size == 0 || size > kMaxFlashBytes || std::uint64_t{base} + size > (std::uint64_t{1} << 32))
        return VELLIX_INVALID_ARGUMENT;
    return control(VELLIX_NO_MEMORY, [&](System& s) {
        s.config.flashBase = base;
        s.config.flashSize = size;
        makeDevices(static_cast<unsigned int>(s.devices.size()));
        return VELLIX_OK;
    });
}

VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_simulation_set_version(const unsigned char* bytes,
                                                                              unsigned int count) {
    if (bytes == nullptr || (count != 2 && count != 3)) return VELLIX_INVALID_ARGUMENT;
    return control(VELLIX_NO_MEMORY, [&](System& s) {
        s.config.version.assign(bytes, bytes + count);
        makeDevices(static_cast<unsigned int>(s.devices.size()));
        return VELLIX_OK;
    });
}

VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_simulation_set_fault(unsigned int device, int fault,
                                                                            unsigned int value) {
    return control(VELLIX_NO_MEMORY, [&](System& s) {
        Device* d = deviceAt(s, device);
        return d != nullptr ? setFault(*d, fault, value) : VELLIX_INVALID_ARGUMENT;
    });
}

VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_simulation_unplug(unsigned int device) {
    return control(VELLIX_NO_MEMORY, [&](System& s) {
        Device* d = deviceAt(s, device);
        if (d == nullptr) return VELLIX_INVALID_ARGUMENT;
        unplug(*d);
        return VELLIX_OK;
    });
}

VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_simulation_plug(unsigned int device) {
    return control(VELLIX_NO_MEMORY, [&](System& s) {
        Device* d = deviceAt(s, device);
        if (d == nullptr) return VELLIX_INVALID_ARGUMENT;
        plug(*d);
        return VELLIX_OK;
    });
}

VELLIX_FLASH_API int VELLIX_FLASH_CALL vellix_simulation_present(unsigned int device) {
    return control(0, [&](System& s) {
        const Device* d = deviceAt(s, device);
        return d != nullptr && d->plugged && world().present(d->id) ? 1 : 0;
    });
}

VELLIX_FLASH_API unsigned int VELLIX_FLASH_CALL vellix_simulation_read_flash(unsigned int device,
                                                                            unsigned int address,
                                                                            unsigned char* out, unsigned int count) {
    if (out == nullptr && count > 0) return 0;
    return control(0u, [&](System& s) {
        const Device* d = deviceAt(s, device);
        if (d == nullptr) return 0u;
        const std::vector<std::uint8_t> bytes = d->boot->read(address, count);  // throws outside the flash
        if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
        return static_cast<unsigned int>(bytes.size());
    });
}

VELLIX_FLASH_API unsigned int VELLIX_FLASH_CALL vellix_simulation_request_count(unsigned int device) {
    return control(0u, [&](System& s) {
        const Device* d = deviceAt(s, device);
        const std::uint64_t n = d != nullptr ? d->boot->state().log.total() : 0;
        return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned int>(n);
    });
}

VELLIX_FLASH_API unsigned int VELLIX_FLASH_CALL vellix_simulation_accepted_count(unsigned int device) {
    return control(0u, [&](System& s) {
        const Device* d = deviceAt(s, device);
        const std::uint64_t n = d != nullptr ? d->boot->state().acceptedCount : 0;
        return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned int>(n);
    });
}

VELLIX_FLASH_API int VELLIX_FLASH_CALL vellix_simulation_jumped(unsigned int device) {
    return control(0, [&](System& s) {
        const Device* d = deviceAt(s, device);
        return d != nullptr && d->boot->state().jumped ? 1 : 0;
    });
}

VELLIX_FLASH_API unsigned int VELLIX_FLASH_CALL vellix_simulation_violation_count(unsigned int device) {
    return control(0u, [&](System& s) {
        const Device* d = deviceAt(s, device);
        return d != nullptr ? static_cast<unsigned int>(d->boot->state().violations.size()) : 0u;
    });
}

VELLIX_FLASH_API int VELLIX_FLASH_CALL vellix_simulation_violation_text(unsigned int device, unsigned int index,
                                                                       char* out, unsigned int capacity) {
    return control(-1, [&](System& s) {
        const Device* d = deviceAt(s, device);
        if (d == nullptr || index >= d->boot->state().violations.size()) return -1;
        const vellix::sim::Violation& v = d->boot->state().violations[index];
        const std::string text = std::string(vellix::sim::toString(v.kind)) + ": " + v.detail;
        if (out != nullptr && capacity > 0) {
            const std::size_t n = std::min<std::size_t>(text.size(), capacity - 1);
            std::memcpy(out, text.data(), n);
            out[n] = '\0';
        }
        return static_cast<int>(text.size());
    });
}

VELLIX_FLASH_API unsigned int VELLIX_FLASH_CALL vellix_simulation_open_handles(void) {
    return control(0u, [](System&) { return static_cast<unsigned int>(world().openHandleCount()); });
}

}  // extern "C"
