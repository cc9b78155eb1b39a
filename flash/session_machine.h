// A whole flash (erase, records, version, jump) as a state machine that does
// no I/O. A driver asks it what to do (next()), does that over whatever link
// it has, and tells it what happened in the machine's own terms, whatever
// the link. The machine judges every reply with the protocol's one judge
// (replyAccepted), decides when the flash must stop, and keeps the report.
// It allocates nothing, throws nothing and keeps no global state, so
// that a blocking driver, one per device, or an asynchronous one in a browser
// can all run the same machine.
//
// Requests in flight. With window N the machine keeps up to N requests out
// at once: each reply lets the next request go (a sliding window), and
// replies are matched in order. A reply names no record, so a request the
// device dropped would shift every later reply onto the wrong request. So a
// record counts as acknowledged only at a drain: a point where every request
// handed over has had its reply, which a dropped one never gets. The machine
// makes one at least every `drainEvery` records and right after every record
// that sets the device's base (extended address records and the end of
// file), so that no data goes out under a base the device may not have taken;
// with window 1 every record is one. Any refusal, failure or time-out stops
// the flash at once, and every request since the last drain is uncertain,
// never acknowledged. The erase, the version request and the jump always
// travel alone, after every earlier reply. After a failed write nothing more
// is sent; when it was the only request in flight its reply is still read
// once, since the device may have taken the report, but never counted.
//
// Cancel stops the flash at the next point where nothing is in flight: no
// request is handed over after it, and replies already awaited are still
// read, so that the counts stay exact. A cancelled flash is never good.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "protocol/commands.h"
#include "protocol/packet.h"

namespace vellix::flash {

enum class StepKind : std::uint8_t { Erase, Record, Version, Jump };

// One request of the plan. A request whose frame is not finished (see
// endFrame) is never sent: the flash stops there as refused.
struct PlanStep {
    StepKind kind = StepKind::Record;
    Packet request{};
    std::uint32_t dataBytes = 0;  // image bytes a record programs
    std::size_t index = 0;        // a record's number in the caller's list
};

// The request of the erase, the version or the jump.
PlanStep commandStep(StepKind kind) noexcept;

// Records between two drains at most, with more than one request in flight.
inline constexpr std::uint32_t kDrainEvery = 32;

struct MachineOptions {
    std::uint32_t window = 1;  // requests in flight at most; 0 is taken as 1
    std::uint32_t readTimeoutMs = kReplyTimeoutMs;
    std::uint32_t eraseTimeoutMs = kEraseReplyTimeoutMs;  // the reply to the erase
    std::uint32_t drainEvery = kDrainEvery;  // 0 is taken as 1
};

enum class ActionKind : std::uint8_t {
    Send,         // write `request`; its reply is due within timeoutMs
    SendNoReply,  // write `request`; nothing answers it (the jump)
    Wait,         // read the reply to step `step`, waiting at most timeoutMs
    Pending,      // nothing to do until the write handed over last is told done or failed
    Done,         // finished: see report()
};

struct Action {
    ActionKind kind = ActionKind::Done;
    const Packet* request = nullptr;  // Send, SendNoReply: bytes[0..63] go out
    std::uint32_t timeoutMs = 0;
    std::size_t step = 0;  // plan position
};

enum class StopReason : std::uint8_t {
    Done,
    Refused,         // a reply that does not acknowledge its request, or a request that cannot be sent
    TransferFailed,  // a write or a read failed or timed out: `last` says which
    Cancelled,
    OutOfStep,       // the driver told of something the machine had not asked for
    NoMemory,        // a driver's own: memory ran out for the plan, and nothing was sent
};

// What a transfer came to, in the machine's terms: a driver tells it in
// these whatever its link reports.
enum class Transfer : std::uint8_t {
    None,  // not made: the request was not sent, or no reply was read
    Done,
    Failed,
    TimedOut,
};

enum class TransferEventKind : std::uint8_t { WriteFailed, ReadFailed };

// A failed transfer as the driver told it. The code is the system's, which
// the machine keeps for the host to put into words and never reads.
struct TransferEvent {
    TransferEventKind kind = TransferEventKind::WriteFailed;
    bool timedOut = false;
    std::uint32_t errorCode = 0;
};

// One request and its reply, as far as they went.
struct StepExchange {
    std::size_t step = 0;  // plan position
    StepKind kind = StepKind::Erase;
    Transfer request = Transfer::None;
    Transfer reply = Transfer::None;
    bool accepted = false;  // erase / record: the reply acknowledges it; version: it decodes
    Packet received{};      // the reply as read, zero-filled when none
    std::optional<TransferEvent> event;  // the step's first failure
};

struct Progress {
    std::size_t recordsAcknowledged = 0;
    std::uint64_t bytesAcknowledged = 0;
    std::size_t recordsTotal = 0;
    std::uint64_t bytesTotal = 0;
};

struct FlashReport {
    StopReason reason = StopReason::Done;
    // The step that ended the flash: the one that failed or was refused, the
    // one a cancel kept from being sent (the plan's size when all were sent),
    // or the last one.
    std::size_t stoppedAt = 0;
    StepExchange last{};  // that step's exchange (for a cancel: nothing sent)
    std::size_t acknowledged = 0;
    std::uint64_t dataBytes = 0;  // in acknowledged records
    std::optional<std::size_t> lastAcknowledged;  // the index of the last acknowledged record
    std::optional<std::size_t> failedRecord;      // the index of the record that stopped it
    // Plan positions [uncertainBegin, uncertainEnd): requests sent since the
    // last drain whose fate is unknown (replies that came for some of them
    // included); empty when none.
    std::size_t uncertainBegin = 0;
    std::size_t uncertainEnd = 0;
    // The records among them, as indexes [first, end) into the caller's list.
    std::size_t uncertainRecordsFirst = 0;
    std::size_t uncertainRecordsEnd = 0;
    bool erased = false;
    bool versionRead = false;            // a version reply came, decoded or not
    std::optional<BootVersion> version;  // when it decoded
    bool ran = false;                    // the jump was written
    bool ok() const noexcept { return reason == StopReason::Done; }
};

class SessionMachine {
public:
    // The plan is not copied: it must outlive the machine.
    SessionMachine(std::span<const PlanStep> plan, MachineOptions options) noexcept;

    // What to do now. Send and SendNoReply hand the request over: from then on
    // the machine counts it as sent and waits for written() or writeFailed().
    Action next() noexcept;
    // What next() would give, handing nothing over.
    Action peek() const noexcept;

    // The outcome of the write handed over last.
    void written() noexcept;
    void writeFailed(std::uint32_t code, bool timedOut) noexcept;
    // The outcome of a Wait. A driver holds back a reply that comes before it
    // is asked for one, in order, and hands it over at the next Wait.
    void replyArrived(const std::uint8_t (&bytes)[kPacketBytes]) noexcept;
    void replyTimedOut(std::uint32_t code = 0) noexcept;
    void readFailed(std::uint32_t code) noexcept;
    // Any time. Events after the end are ignored.
    void cancel() noexcept;

    bool finished() const noexcept { return phase_ == Phase::Finished; }
    // Requests handed over whose reply has not been read (the jump has
    // none), a failed write's included: once finished, each of these replies
    // may still come (flash/late_replies.h).
    std::size_t repliesOwed() const noexcept { return owed_; }
    std::size_t handedOver() const noexcept { return handedOver_; }
    const MachineOptions& options() const noexcept { return options_; }
    // The reply limit of a step's kind under these options (0: the jump).
    std::uint32_t timeoutOf(std::size_t step) const noexcept;
    // Plan steps [0, confirmed()) are done and their replies accepted, as of
    // the last drain.
    std::size_t confirmed() const noexcept { return confirmed_; }
    Progress progress() const noexcept;
    // Final once finished(); before that, the flash so far.
    const FlashReport& report() const noexcept { return report_; }
    std::span<const PlanStep> plan() const noexcept { return plan_; }

private:
    enum class Phase : std::uint8_t {
        ReadyToSend,  // the next request may be handed over
        Writing,      // a write is handed over, its outcome not yet told
        Reading,      // the window is full, or a drain is due: the next reply is awaited
        Draining,     // a write failed with nothing else in flight: its reply is read once, then the end
        Finished,
    };

    void decide() noexcept;  // at a drain: start the next stretch, or end
    void finish(StopReason reason, std::size_t at) noexcept;  // what was in flight stays uncertain
    void outOfStep() noexcept;
    void confirmAnswered() noexcept;  // a drain: everything handed over is acknowledged
    void afterProgress() noexcept;    // send on, wait, or drain
    void startExchange(std::size_t step, Transfer request) noexcept;
    void replyOutcome(Transfer outcome, TransferEvent event) noexcept;
    Action sendAction(std::size_t step) const noexcept;
    std::size_t inFlight() const noexcept { return handedOver_ - confirmed_ - answered_; }

    std::span<const PlanStep> plan_;
    MachineOptions options_;
    Phase phase_ = Phase::ReadyToSend;
    bool cancelRequested_ = false;
    std::size_t confirmed_ = 0;   // every step before it is done, as of the last drain
    std::size_t stretchEnd_ = 0;  // nothing at or after it goes out before the next drain
    std::size_t handedOver_ = 0;  // requests of the plan handed over
    std::size_t answered_ = 0;    // accepted replies since the last drain: steps [confirmed_, confirmed_ + answered_)
    std::size_t owed_ = 0;        // handed over, their replies not read
    Progress totals_{};
    FlashReport report_{};
};

}  // namespace vellix::flash
