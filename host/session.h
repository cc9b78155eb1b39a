// One host's session with one device: a single LinkContext and DeviceLink
// over the backend the host chose, opened once, every command a plan that
// the session machine runs over it (host/link_driver.h). It reports
// precisely what happened and never prints; watching (frames, progress)
// goes through a FlashObserver. Nothing throws: a backend that throws has
// failed the transfer or the search it was in.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "device/device_link.h"
#include "device/device_search.h"
#include "flash/hex_file.h"
#include "flash/late_replies.h"
#include "host/link_driver.h"
#include "flash/session_machine.h"

namespace vellix::flash {

struct SessionLimits {
    std::uint32_t readTimeoutMs = kReadTimeoutMs;
    std::uint32_t eraseTimeoutMs = kEraseReadTimeoutMs;
    std::uint32_t writeAttemptTimeoutMs = kWriteAttemptTimeoutMs;
};

enum class OpenStatus : std::uint8_t {
    Opened,
    NoDevice,       // none present (after the wait); by path: none with that path
    NotAccessible,  // present, but this process may not open it
    Several,        // more than one present and no permission to take the first
    Lost,           // listed, then gone before it could be opened
    Interrupted,    // cancelled while waiting
    Failed,         // the backend failed inside the search (it threw)
};

struct OpenResult {
    OpenStatus status = OpenStatus::NoDevice;
    DeviceSearch search{};
    std::vector<ListedDevice> devices;  // the matching devices, in enumeration order
    std::uint64_t waitedMs = 0;
};

struct FlashOptions {
    bool erase = true;
    bool run = false;
    std::uint32_t window = 1;  // requests in flight at most (flash/session_machine.h)
};

class Session {
public:
    // `observer` and `cancel` may be null; both must outlive the session.
    // The cancel flag may be set from any thread: the session looks at it
    // before each request and while it waits for a device.
    Session(const Backend& backend, SessionLimits limits, Clock clock, FlashObserver* observer,
            const std::atomic<bool>* cancel) noexcept;
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Every matching device, without opening one for use.
    OpenResult list() noexcept;
    // Whether anything is plugged into a port that list() gave, in its
    // bootloader or not; nullopt when the system cannot tell.
    std::optional<bool> portOccupied(const std::string& port) noexcept;
    // Waits up to waitMs for a device, then opens it: the only one, or with
    // takeFirst the first of several. An open link is closed first.
    OpenResult open(std::uint32_t waitMs, bool takeFirst) noexcept;
    // The same for the device at `path` (as list() gives it): it alone is
    // waited for and opened, whatever else is present.
    OpenResult openPath(const std::u16string& path, std::uint32_t waitMs) noexcept;
    void close() noexcept;
    bool isOpen() const noexcept { return opened_ && link_.deviceFound != 0; }

    // The time limits of the commands from now on.
    void setLimits(SessionLimits limits) noexcept;
    // The identity the devices are looked for by from now on (04D8:003C
    // unless set).
    void setDeviceId(DeviceId id) noexcept { ctx_.id = id; }

    // One command each, as a plan of one step; the report says what it came
    // to (version: versionRead, and version when the reply decoded).
    FlashReport erase() noexcept;
    FlashReport version() noexcept;
    FlashReport jump() noexcept;

    // Erase (unless asked not to), every record in order, the version, and
    // the jump when asked, with options.window requests in flight. Stops at
    // the first step that is not done: after a failed or timed-out transfer
    // nothing more goes over the link. NoMemory, with nothing sent, when the
    // plan does not fit in memory.
    FlashReport flash(const std::vector<HexRecord>& records, FlashOptions options) noexcept;
    // Any plan (flash/record_plan.h), run to its end.
    FlashReport run(std::span<const PlanStep> plan, std::uint32_t window) noexcept;

    // After a report that stopped on a failed transfer, a reply to a request
    // in doubt may still arrive and be taken for the next command's: open
    // again before sending more (a new open reads from a fresh handle).
    bool inDoubt() const noexcept { return inDoubt_; }
    // Reads and drops the replies the last command left owed, until all
    // came or their time passed (flash/late_replies.h). Every command does
    // it before it sends; a host that opens the link afresh does it first,
    // on the link they are owed on. Closing forgets them.
    void awaitLateReplies() noexcept;
    std::size_t lateRepliesOwed() const noexcept { return late_.owed(); }
    // Reads the replies still on their way and drops them: until none comes
    // within quietMs, at most `most`. Returns how many came. The link is
    // then no longer in doubt.
    std::size_t drain(std::uint32_t quietMs, std::size_t most) noexcept;

    std::size_t roundTrips() const noexcept { return roundTrips_; }
    std::size_t requestsSent() const noexcept { return requests_; }
    const Clock& clock() const noexcept { return clock_; }

private:
    OpenResult wait(std::uint32_t waitMs, const std::u16string* path);
    FlashReport runWatched(std::span<const PlanStep> plan, std::uint32_t window, FlashObserver* observer) noexcept;
    bool cancelled() const noexcept { return cancel_ != nullptr && cancel_->load(); }

    LinkContext ctx_;
    DeviceLink link_{};
    bool opened_ = false;
    bool inDoubt_ = false;
    LateReplies late_;
    Clock clock_;
    FlashObserver* observer_;
    const std::atomic<bool>* cancel_;
    std::vector<PlanStep> plan_;  // the piece of a flash's plan being run, its room kept for the next
    std::size_t roundTrips_ = 0;
    std::size_t requests_ = 0;
};

}  // namespace vellix::flash
