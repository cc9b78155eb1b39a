#include "flash/session.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "flash/record_plan.h"

namespace vellix::flash {
namespace {

// Between searches while waiting for a device, and between looks at the
// cancel flag while waiting for late replies.
constexpr std::uint32_t kPollMs = 100;
constexpr std::uint32_t kListCapacity = 16;

// Steps of a flash's plan built and run at a time: each holds its frame, and
// a file of millions of tiny records is not held as frames all at once.
constexpr std::size_t kPlanPiece = 4096;

// The progress of one piece of the plan as the whole flash's.
class WholeProgress : public FlashObserver {
public:
    WholeProgress(FlashObserver* to, std::size_t records, std::uint64_t bytes) : to_(to) {
        done_.recordsTotal = records;
        done_.bytesTotal = bytes;
    }
    void frame(Direction d, const std::uint8_t* bytes, std::size_t n) override { to_->frame(d, bytes, n); }
    void recordAcknowledged(std::size_t index, const Progress& piece) override {
        Progress p = done_;
        p.recordsAcknowledged += piece.recordsAcknowledged;
        p.bytesAcknowledged += piece.bytesAcknowledged;
        to_->recordAcknowledged(index, p);
    }
    void pieceDone(const FlashReport& r) {
        done_.recordsAcknowledged += r.acknowledged;
        done_.bytesAcknowledged += r.dataBytes;
    }

private:
    FlashObserver* to_;
    Progress done_{};
};

FlashReport runOne(Session& session, StepKind kind) noexcept {
    const PlanStep step = commandStep(kind);
    return session.run(std::span<const PlanStep>(&step, 1), 1);
}

}  // namespace

Session::Session(const Backend& backend, SessionLimits limits, Clock clock, FlashObserver* observer,
                 const std::atomic<bool>* cancel) noexcept
    : ctx_{&backend, limits.readTimeoutMs, limits.eraseTimeoutMs, limits.writeAttemptTimeoutMs, EventSink{nullptr, nullptr}},
      clock_(clock),
      observer_(observer),
      cancel_(cancel) {}

Session::~Session() { close(); }

void Session::close() noexcept {
    if (opened_) {
        try {
            closeLink(link_, ctx_);
        } catch (...) {  // a close is never tried twice
        }
    }
    link_ = DeviceLink{};
    opened_ = false;
    inDoubt_ = false;
    late_.forget();
}

void Session::setLimits(SessionLimits limits) noexcept {
    ctx_.readTimeoutMs = limits.readTimeoutMs;
    ctx_.eraseReadTimeoutMs = limits.eraseTimeoutMs;
    ctx_.writeAttemptTimeoutMs = limits.writeAttemptTimeoutMs;
}

OpenResult Session::list() noexcept {
    OpenResult result;
    try {
        std::vector<ListedDevice> found(kListCapacity);
        result.search = searchDevices(ctx_, found.data(), kListCapacity);
        if (result.search.matching > kListCapacity) {
            // More than the first search had room for: again, with room for all.
            found.resize(result.search.matching);
            result.search = searchDevices(ctx_, found.data(), static_cast<std::uint32_t>(found.size()));
        }
        found.resize(result.search.listed);
        result.devices = std::move(found);
    } catch (...) {
        result = OpenResult{};
        result.status = OpenStatus::Failed;
    }
    return result;
}

std::optional<bool> Session::portOccupied(const std::string& port) noexcept {
    try {
        const std::int32_t occupied = vellix::portOccupied(ctx_, port.c_str());
        if (occupied < 0) return std::nullopt;
        return occupied != 0;
    } catch (...) {  // a backend that throws tells nothing
        return std::nullopt;
    }
}

// Searches until the device is present (status Opened: present, not yet
// opened), the time is up, or the search is cancelled.
OpenResult Session::wait(std::uint32_t waitMs, const std::u16string* path) {
    const std::uint64_t start = clock_.now();
    OpenResult result;
    for (;;) {
        result = list();
        if (result.status == OpenStatus::Failed) return result;
        result.waitedMs = clock_.now() - start;
        const bool present = path == nullptr ? result.search.matching > 0
                                             : std::any_of(result.devices.begin(), result.devices.end(),
                                                           [&](const ListedDevice& d) { return d.path == *path; });
        if (present) {
            result.status = OpenStatus::Opened;
            return result;
        }
        if (cancelled()) {
            result.status = OpenStatus::Interrupted;
            return result;
        }
        if (result.waitedMs >= waitMs) {
            const bool inaccessible =
                result.search.unopenable > 0 || (result.search.presenceKnown != 0 && result.search.presence.inaccessible > 0);
            result.status = inaccessible ? OpenStatus::NotAccessible : OpenStatus::NoDevice;
            return result;
        }
        clock_.sleep(static_cast<std::uint32_t>(std::min<std::uint64_t>(kPollMs, waitMs - result.waitedMs)));
    }
}

OpenResult Session::open(std::uint32_t waitMs, bool takeFirst) noexcept {
    close();
    OpenResult result;
    try {
        result = wait(waitMs, nullptr);
        if (result.status != OpenStatus::Opened) return result;
        if (result.search.matching > 1 && !takeFirst) {
            result.status = OpenStatus::Several;
            return result;
        }
        // findDevice opens the first match, the one listed first.
        openLink(link_, ctx_);
        opened_ = true;
        result.status = findDevice(link_, ctx_) != 0 ? OpenStatus::Opened : OpenStatus::Lost;
    } catch (...) {
        close();
        result.status = OpenStatus::Failed;
    }
    return result;
}

OpenResult Session::openPath(const std::u16string& path, std::uint32_t waitMs) noexcept {
    close();
    OpenResult result;
    try {
        result = wait(waitMs, &path);
        if (result.status != OpenStatus::Opened) return result;
        openLink(link_, ctx_);
        opened_ = true;
        result.status = findDeviceAt(link_, ctx_, path.c_str()) != 0 ? OpenStatus::Opened : OpenStatus::Lost;
    } catch (...) {
        close();
        result.status = OpenStatus::Failed;
    }
    return result;
}

FlashReport Session::run(std::span<const PlanStep> plan, std::uint32_t window) noexcept {
    return runWatched(plan, window, observer_);
}

FlashReport Session::runWatched(std::span<const PlanStep> plan, std::uint32_t window, FlashObserver* observer) noexcept {
    if (!isOpen() && !plan.empty()) {
        // Nothing goes out over a link that is not open.
        FlashReport report;
        report.reason = StopReason::TransferFailed;
        report.last.kind = plan.front().kind;
        if (plan.front().kind == StepKind::Record) report.failedRecord = plan.front().index;
        return report;
    }
    awaitLateReplies();
    SessionMachine machine(plan, MachineOptions{window, ctx_.readTimeoutMs, ctx_.eraseReadTimeoutMs});
    const LinkRun run = runOverLink(machine, link_, ctx_, LinkDriverOptions{cancel_, observer, &clock_});
    late_.owe(machine, run.lastSentMs);
    requests_ += run.requestsSent;
    roundTrips_ += run.repliesRead;
    if (run.report.reason == StopReason::TransferFailed || run.report.reason == StopReason::OutOfStep) inDoubt_ = true;
    return run.report;
}

void Session::awaitLateReplies() noexcept {
    const MachineOptions limits{1, ctx_.readTimeoutMs, ctx_.eraseReadTimeoutMs};
    while (isOpen()) {
        const std::optional<std::uint32_t> waitMs = late_.wait(clock_.now(), limits);
        if (!waitMs) break;
        // A cancel sends nothing, so the debt stays for the next command.
        if (cancelled()) return;
        std::uint8_t reply[kPacketBytes] = {};
        TransferOutcome outcome = TransferOutcome::NoDevice;
        try {
            readReport(link_, ctx_, reply, std::min(*waitMs, kPollMs), &outcome);
        } catch (...) {  // a backend that throws has no more to read
            outcome = TransferOutcome::Failed;
        }
        if (outcome == TransferOutcome::Done) {
            late_.arrived();
        } else if (outcome != TransferOutcome::TimedOut) {
            break;
        }
    }
    late_.forget();
}

std::size_t Session::drain(std::uint32_t quietMs, std::size_t most) noexcept {
    std::size_t n = 0;
    if (isOpen()) {
        try {
            for (; n < most; ++n) {
                std::uint8_t reply[kPacketBytes] = {};
                if (readReport(link_, ctx_, reply, quietMs) == 0) break;
            }
        } catch (...) {  // a backend that throws has no more to read
        }
    }
    inDoubt_ = false;
    return n;
}

FlashReport Session::erase() noexcept { return runOne(*this, StepKind::Erase); }

FlashReport Session::version() noexcept { return runOne(*this, StepKind::Version); }

FlashReport Session::jump() noexcept { return runOne(*this, StepKind::Jump); }

FlashReport Session::flash(const std::vector<HexRecord>& records, FlashOptions options) noexcept {
    const PlanOptions planOptions{options.erase, options.run};
    const std::size_t steps = planSize(records.size(), planOptions);
    std::uint64_t bytes = 0;
    for (const HexRecord& r : records) bytes += imageBytes(r);
    // The pieces run one after the other: each ends at a drain (one more
    // every kPlanPiece steps than the whole plan would make), and the next
    // starts only when every step before it is done. Their reports are put
    // together as the whole plan's, in its positions and the list's indexes.
    WholeProgress progress(observer_, records.size(), bytes);
    FlashReport whole;
    for (std::size_t first = 0; first < steps; first += kPlanPiece) {
        if (!planSteps(records, planOptions, first, kPlanPiece, plan_)) {
            // Not reached after the first piece: its room serves every later one.
            if (first > 0) {
                whole.reason = StopReason::NoMemory;
                whole.stoppedAt = first;
                break;
            }
            FlashReport report;
            report.reason = StopReason::NoMemory;
            return report;
        }
        FlashReport r = runWatched(plan_, options.window, observer_ != nullptr ? &progress : nullptr);
        progress.pieceDone(r);
        whole.reason = r.reason;
        whole.stoppedAt = first + r.stoppedAt;
        whole.last = r.last;
        whole.last.step += first;
        whole.acknowledged += r.acknowledged;
        whole.dataBytes += r.dataBytes;
        if (r.lastAcknowledged) whole.lastAcknowledged = r.lastAcknowledged;
        whole.failedRecord = r.failedRecord;
        whole.uncertainBegin = first + r.uncertainBegin;
        whole.uncertainEnd = first + r.uncertainEnd;
        whole.uncertainRecordsFirst = r.uncertainRecordsFirst;
        whole.uncertainRecordsEnd = r.uncertainRecordsEnd;
        whole.erased = whole.erased || r.erased;
        whole.versionRead = r.versionRead;
        whole.version = r.version;
        whole.ran = r.ran;
        if (!r.ok()) break;
    }
    return whole;
}

}  // namespace vellix::flash
