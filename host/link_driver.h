// The blocking driver: runs a SessionMachine over one open DeviceLink, one
// call after the other. With a window above 1 it writes while the window
// has room and reads when it is full or a drain is due; a write that the
// device is not ready for blocks in the link, as USB flow control makes it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "device/device_link.h"
#include "flash/session_machine.h"

namespace vellix::flash {

// Time as the engine sees it: the real clock, or a simulated world's.
struct Clock {
    void* user = nullptr;
    std::uint64_t (*nowMs)(void* user) = nullptr;
    void (*sleepMs)(void* user, std::uint32_t ms) = nullptr;

    std::uint64_t now() const { return nowMs(user); }
    void sleep(std::uint32_t ms) const { sleepMs(user, ms); }
};

// The steady clock of the standard library, and its sleep.
inline Clock realClock() noexcept {
    return Clock{nullptr,
                 [](void*) -> std::uint64_t {
                     using namespace std::chrono;
                     return static_cast<std::uint64_t>(
                         duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
                 },
                 [](void*, std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }};
}

enum class Direction : std::uint8_t { Sent, Received };

// What a host may watch. Called on the driver's thread; must not throw (the
// driver is noexcept: an exception from here ends the process).
class FlashObserver {
public:
    virtual ~FlashObserver() = default;
    // A frame as it went out or came in; trailing zero fill left off.
    virtual void frame(Direction, const std::uint8_t*, std::size_t) {}
    // The record with this index was acknowledged; `progress` counts it.
    virtual void recordAcknowledged(std::size_t /*index*/, const Progress& /*progress*/) {}
};

struct LinkDriverOptions {
    // Read before each request is handed over: set, no more requests go out,
    // and a reply already awaited is still awaited up to its time limit.
    const std::atomic<bool>* cancel = nullptr;
    FlashObserver* observer = nullptr;
    // Tells when the last request went out (LinkRun::lastSentMs).
    const Clock* clock = nullptr;
};

struct LinkRun {
    FlashReport report{};
    std::size_t requestsSent = 0;  // writes attempted
    std::size_t repliesRead = 0;   // replies that arrived
    std::uint64_t lastSentMs = 0;  // on options.clock, when the last write returned
};

// Runs the machine to its end. The link's failure events still reach
// ctx.events. A backend that throws inside a transfer has failed it: the
// machine is told, and the exception goes no further.
LinkRun runOverLink(SessionMachine& machine, DeviceLink& link, const LinkContext& ctx,
                    const LinkDriverOptions& options = {}) noexcept;

// For a step whose transfer the system did not end even when cancelled (the
// link has closed the device, and only unplugging it frees the request),
// what to tell the user; null for any other step.
const char* stillPendingAdvice(const StepExchange& e) noexcept;

}  // namespace vellix::flash
