// One flasher run against one device: a single LinkContext and DeviceLink
// over the chosen backend, opened once, every command an exchange over it.
// It reports precisely what happened and never prints; watching (frames,
// progress) goes through a SessionObserver.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/hex_file.h"
#include "device/device_link.h"
#include "device/device_search.h"
#include "protocol/commands.h"

namespace vellix::cli {

// Time as the run sees it: the real clock, or the simulated world's.
struct Clock {
    void* user = nullptr;
    std::uint64_t (*nowMs)(void* user) = nullptr;
    void (*sleepMs)(void* user, std::uint32_t ms) = nullptr;

    std::uint64_t now() const { return nowMs(user); }
    void sleep(std::uint32_t ms) const { sleepMs(user, ms); }
};
Clock realClock();

struct SessionLimits {
    std::uint32_t readTimeoutMs = kReadTimeoutMs;
    std::uint32_t eraseTimeoutMs = kEraseReadTimeoutMs;
    std::uint32_t writeAttemptTimeoutMs = kWriteAttemptTimeoutMs;
};

enum class Direction : std::uint8_t { Sent, Received };

class SessionObserver {
public:
    virtual ~SessionObserver() = default;
    // A frame as it went out or came in; trailing zero fill left off.
    virtual void frame(Direction, const std::uint8_t*, std::size_t) {}
    // The record at `index` was acknowledged.
    virtual void recordAcknowledged(std::size_t /*index*/) {}
};

enum class OpenStatus : std::uint8_t {
    Opened,
    NoDevice,       // none present (after the wait)
    NotAccessible,  // present, but this process may not open it
    Several,        // more than one present and no permission to take the first
    Lost,           // listed, then gone before it could be opened
    Interrupted,
};

struct OpenResult {
    OpenStatus status = OpenStatus::NoDevice;
    DeviceSearch search{};
    std::vector<std::u16string> paths;  // the matching devices, in enumeration order
    std::uint64_t waitedMs = 0;
};

enum class Step : std::uint8_t { Erase, Record, Version, Jump };

enum class StepStatus : std::uint8_t {
    Done,
    Refused,         // the reply came but did not acknowledge the command
    TransferFailed,  // the request or the reply failed or timed out
    Interrupted,     // cancelled before the request went out
};

struct StepResult {
    Step step = Step::Erase;
    StepStatus status = StepStatus::Done;
    ExchangeResult exchange{};
    std::optional<LinkEvent> event;  // the link's failure event, if any
    Packet reply{};
};

struct FlashOptions {
    bool erase = true;
    bool run = false;
    std::uint32_t window = 1;  // requests in flight at most (see flash/session_machine.h)
};

struct FlashReport {
    StepResult last{};  // the step that ended the flash: the failed one, or the last done
    std::size_t acknowledged = 0;             // records acknowledged, counted from the first
    std::optional<std::size_t> failedRecord;  // index of the record that failed or was not sent
    // Records sent since the last drain whose fate is unknown, [first, end);
    // with window 1 only the failing record.
    std::size_t uncertainFirst = 0, uncertainEnd = 0;
    std::uint64_t dataBytes = 0;              // data bytes in acknowledged records
    bool erased = false;
    bool ran = false;
    std::optional<BootVersion> version;  // when the reply decoded
    bool versionRead = false;            // a version reply came, decoded or not
    bool ok() const { return last.status == StepStatus::Done; }
};

class Session {
public:
    Session(const PlatformOps& ops, SessionLimits limits, Clock clock, SessionObserver* observer,
            const std::atomic<bool>* cancel);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Every matching device, without opening one for use.
    OpenResult list();
    // Waits up to waitMs for a device, then opens it: the only one, or with
    // takeFirst the first of several.
    OpenResult open(std::uint32_t waitMs, bool takeFirst);

    StepResult erase();
    StepResult sendRecord(const HexRecord& record);
    StepResult version(BootVersion& out);
    StepResult jump();

    // Erase (unless asked not to), every record in order, the version, and
    // the jump when asked, through the session machine with options.window
    // requests in flight. Stops at the first step that is not Done: after a
    // failed or timed-out transfer nothing more goes over the link.
    FlashReport flash(const std::vector<HexRecord>& records, FlashOptions options);

    std::size_t roundTrips() const { return roundTrips_; }
    std::size_t requestsSent() const { return requests_; }
    const Clock& clock() const { return clock_; }

private:
    static void onEvent(void* user, const LinkEvent& event);
    StepResult run(Step step, BootCommand command, const Packet& request);
    bool cancelled() const { return cancel_ != nullptr && cancel_->load(); }

    LinkContext ctx_;
    DeviceLink link_{};
    bool opened_ = false;
    Clock clock_;
    SessionObserver* observer_;
    const std::atomic<bool>* cancel_;
    std::optional<LinkEvent> event_;
    std::size_t roundTrips_ = 0;
    std::size_t requests_ = 0;
};

std::string toUtf8(const std::u16string& text);

}  // namespace vellix::cli
