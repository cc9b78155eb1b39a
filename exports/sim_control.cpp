// The C control interface of the simulated library: one bootloader in the
// simulated world, attached when the library is loaded. Every call runs under
// the library's call lock, as the exports do, so hosts may call from any
// thread.
#ifndef VELLIX_BUILDING
#define VELLIX_BUILDING
#endif
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "exports/call_guard.h"
#include "sim/bootloader.h"
#include "sim/world.h"
#include "vellix/vellix_sim.h"

namespace {

using namespace vellix::sim;
using vellix::CallScope;
using vellix::guarded;

// One control call: under the call lock, nothing escapes into the host.
template <class R, class Body>
R serialised(R failure, Body&& body) noexcept {
    return guarded(failure, [&] {
        CallScope scope;
        return body();
    });
}

int clampedCount(std::uint64_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

// The simulated system's own state, like the world it steers.
struct Control {
    BootloaderConfig config;
    std::shared_ptr<Bootloader> device;
    InterfaceId id = 0;
    bool attached = false;
};

Control& control() {
    static Control instance;
    return instance;
}

void plugFresh(Control& c) {
    c.device = std::make_shared<Bootloader>(c.config);
    c.id = world().attachBootloader(c.device);
    c.attached = true;
}

void unplug(Control& c) {
    if (c.attached && world().present(c.id)) world().detach(c.id);
    c.attached = false;
}

// Replaces the device, keeping the system's faults. The world starts afresh
// (no call is in progress, so no handle is open): a host that replaces the
// device again and again does not pile up unplugged ones and their flash.
void replaceDevice(Control& c) {
    const SystemFaults system = world().system;
    world().reset();
    world().system = system;
    plugFresh(c);
}

// Attached at load, so that a host finds the device without any set-up.
const bool kAttachedAtLoad = [] {
    vellix_sim_reset();
    return true;
}();

}  // namespace

extern "C" {

VELLIX_API void VELLIX_CALL vellix_sim_reset(void) {
    serialised(0, [] {
        world().reset();
        Control& c = control();
        c = Control{};
        plugFresh(c);
        return 0;
    });
}

VELLIX_API int VELLIX_CALL vellix_sim_attach(void) {
    return serialised(0, [] {
        Control& c = control();
        if (c.attached && world().present(c.id)) return 1;
        replaceDevice(c);
        return 1;
    });
}

VELLIX_API void VELLIX_CALL vellix_sim_detach(void) {
    serialised(0, [] {
        unplug(control());
        return 0;
    });
}

VELLIX_API int VELLIX_CALL vellix_sim_present(void) {
    return serialised(0, [] {
        const Control& c = control();
        return c.attached && world().present(c.id) ? 1 : 0;
    });
}

VELLIX_API int VELLIX_CALL vellix_sim_set_memory_map(unsigned int base, unsigned int size) {
    if (size == 0 || std::uint64_t{base} + size > (std::uint64_t{1} << 32)) return 0;
    return serialised(0, [&] {
        Control& c = control();
        c.config.flashBase = base;
        c.config.flashSize = size;
        replaceDevice(c);
        return 1;
    });
}

VELLIX_API int VELLIX_CALL vellix_sim_set_version(const unsigned char* bytes, int count) {
    if (bytes == nullptr || (count != 2 && count != 3)) return 0;
    return serialised(0, [&] {
        Control& c = control();
        c.config.version.assign(bytes, bytes + count);
        replaceDevice(c);
        return 1;
    });
}

VELLIX_API int VELLIX_CALL vellix_sim_inject_fault(int fault, unsigned int value) {
    return serialised(0, [&] {
        Control& c = control();
        if (!c.device) return 0;
        switch (fault) {
            case VELLIX_SIM_NO_HID: world().system.hidLibraryMissing = value != 0; return 1;
            case VELLIX_SIM_SILENT: c.device->faults.silent = value != 0; return 1;
            case VELLIX_SIM_DROP_REPLIES: c.device->faults.dropReplies = value; return 1;
            case VELLIX_SIM_WRITE_FAILURES: world().faults(c.id).writeFailures = value; return 1;
            case VELLIX_SIM_READ_FAILURES: world().faults(c.id).readFailures = value; return 1;
            case VELLIX_SIM_OPEN_FAILURES: {
                auto& opens = world().faults(c.id).failingOpens;
                opens.clear();
                // Every later open of the interface fails.
                if (value != 0)
                    for (std::uint32_t n = 1; n <= 4096; ++n) opens.push_back(n);
                return 1;
            }
            default: return 0;
        }
    });
}

VELLIX_API unsigned int VELLIX_CALL vellix_sim_read_flash(unsigned int address, unsigned char* out,
                                                          unsigned int count) {
    if (out == nullptr) return 0;
    return serialised(0u, [&] {
        const auto& c = control();
        if (!c.device) return 0u;
        const auto bytes = c.device->read(address, count);  // throws outside the flash
        std::copy(bytes.begin(), bytes.end(), out);
        return static_cast<unsigned int>(bytes.size());
    });
}

VELLIX_API int VELLIX_CALL vellix_sim_violation_count(void) {
    return serialised(0, [] {
        const auto& c = control();
        return c.device ? static_cast<int>(c.device->state().violations.size()) : 0;
    });
}

VELLIX_API int VELLIX_CALL vellix_sim_violation_text(int index, char* out, int capacity) {
    return serialised(-1, [&] {
        const auto& c = control();
        if (!c.device || index < 0 || static_cast<std::size_t>(index) >= c.device->state().violations.size())
            return -1;
        const Violation& v = c.device->state().violations[static_cast<std::size_t>(index)];
        const std::string text = std::string(toString(v.kind)) + ": " + v.detail;
        if (out != nullptr && capacity > 0) {
            const std::size_t n = std::min(text.size(), static_cast<std::size_t>(capacity - 1));
            std::memcpy(out, text.data(), n);
            out[n] = '\0';
        }
        return static_cast<int>(text.size());
    });
}

VELLIX_API int VELLIX_CALL vellix_sim_command_count(void) {
    return serialised(0, [] {
        const auto& c = control();
        return c.device ? clampedCount(c.device->state().log.total()) : 0;
    });
}

VELLIX_API int VELLIX_CALL vellix_sim_accepted_count(void) {
    return serialised(0, [] {
        const auto& c = control();
        return c.device ? clampedCount(c.device->state().acceptedCount) : 0;
    });
}

VELLIX_API int VELLIX_CALL vellix_sim_jumped(void) {
    return serialised(0, [] {
        const auto& c = control();
        return c.device && c.device->state().jumped ? 1 : 0;
    });
}

VELLIX_API unsigned int VELLIX_CALL vellix_sim_open_handles(void) {
    return serialised(0u, [] { return static_cast<unsigned int>(world().openHandleCount()); });
}

}  // extern "C"
