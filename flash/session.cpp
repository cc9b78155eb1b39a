#include "cli/session.h"

#include <chrono>
#include <new>
#include <thread>

#include "flash/link_driver.h"
#include "flash/record_plan.h"

namespace vellix::cli {
namespace {

constexpr std::uint32_t kPollMs = 100;  // between searches while waiting for a device
constexpr std::uint32_t kListCapacity = 16;

std::size_t usedLength(const std::uint8_t* bytes, std::size_t n) {
    while (n > 0 && bytes[n - 1] == 0) --n;
    return n;
}

std::uint64_t steadyNow(void*) {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void steadySleep(void*, std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

Clock realClock() { return Clock{nullptr, &steadyNow, &steadySleep}; }

std::string toUtf8(const std::u16string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

Session::Session(const PlatformOps& ops, SessionLimits limits, Clock clock, SessionObserver* observer,
                 const std::atomic<bool>* cancel)
    : ctx_{&ops, limits.readTimeoutMs, limits.eraseTimeoutMs, limits.writeAttemptTimeoutMs, EventSink{&onEvent, this}},
      clock_(clock),
      observer_(observer),
      cancel_(cancel) {}

Session::~Session() {
    if (opened_) closeLink(link_, ctx_);
}

void Session::onEvent(void* user, const LinkEvent& event) { static_cast<Session*>(user)->event_ = event; }

OpenResult Session::list() {
    OpenResult result;
    ListedDevice found[kListCapacity];
    result.search = searchDevices(ctx_, found, kListCapacity);
    for (std::uint32_t i = 0; i < result.search.listed; ++i) result.paths.emplace_back(found[i].path);
    return result;
}

OpenResult Session::open(std::uint32_t waitMs, bool takeFirst) {
    const std::uint64_t start = clock_.now();
    OpenResult result;
    for (;;) {
        result = list();
        result.waitedMs = clock_.now() - start;
        if (result.search.matching > 0) break;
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
    if (result.search.matching > 1 && !takeFirst) {
        result.status = OpenStatus::Several;
        return result;
    }
    // findDevice opens the first match, the one listed first.
    openLink(link_, ctx_);
    opened_ = true;
    result.status = findDevice(link_, ctx_) != 0 ? OpenStatus::Opened : OpenStatus::Lost;
    return result;
}

StepResult Session::run(Step step, BootCommand command, const Packet& request) {
    StepResult result;
    result.step = step;
    if (cancelled()) {
        result.status = StepStatus::Interrupted;
        return result;
    }
    event_.reset();
    if (observer_ != nullptr) observer_->frame(Direction::Sent, request.bytes, static_cast<std::size_t>(request.writePos) + 1);
    ++requests_;
    result.exchange = exchange(link_, ctx_, command, request, result.reply);
    result.event = event_;
    const bool hasReply = command != BootCommand::JumpToApplication;
    if (hasReply && result.exchange.reply == TransferOutcome::Done) {
        ++roundTrips_;
        if (observer_ != nullptr)
            observer_->frame(Direction::Received, result.reply.bytes, usedLength(result.reply.bytes, kPacketBytes));
    }
    // A failed write followed by a reply is still a doubtful link.
    if (result.exchange.request != TransferOutcome::Done ||
        (hasReply && result.exchange.reply != TransferOutcome::Done)) {
        result.status = StepStatus::TransferFailed;
    } else if (hasReply && !result.exchange.accepted) {
        result.status = StepStatus::Refused;
    }
    return result;
}

StepResult Session::erase() {
    Packet request;
    buildCommandRequest(request, BootCommand::EraseFlash);
    return run(Step::Erase, BootCommand::EraseFlash, request);
}

StepResult Session::sendRecord(const HexRecord& record) {
    Packet request;
    if (!buildRecordFrame(record, request)) {
        // Plans hold only records that fit; a caller's own record may not.
        StepResult result;
        result.step = Step::Record;
        result.status = StepStatus::Refused;
        return result;
    }
    return run(Step::Record, BootCommand::FlashRecord, request);
}

StepResult Session::version(BootVersion& out) {
    Packet request;
    buildCommandRequest(request, BootCommand::GetVersion);
    StepResult result = run(Step::Version, BootCommand::GetVersion, request);
    out = decodeVersion(result.reply);
    return result;
}

StepResult Session::jump() {
    Packet request;
    buildCommandRequest(request, BootCommand::JumpToApplication);
    return run(Step::Jump, BootCommand::JumpToApplication, request);
}

namespace {

// The machine's observer in the session's terms.
class ObserverAdapter : public flash::FlashObserver {
public:
    explicit ObserverAdapter(SessionObserver* to) : to_(to) {}
    void frame(flash::Direction d, const std::uint8_t* bytes, std::size_t n) override {
        to_->frame(d == flash::Direction::Sent ? Direction::Sent : Direction::Received, bytes, n);
    }
    void recordAcknowledged(std::size_t index, const flash::Progress&) override { to_->recordAcknowledged(index); }

private:
    SessionObserver* to_;
};

StepStatus statusOf(flash::StopReason r) {
    switch (r) {
        case flash::StopReason::Done: return StepStatus::Done;
        case flash::StopReason::Refused: return StepStatus::Refused;
        case flash::StopReason::Cancelled: return StepStatus::Interrupted;
        case flash::StopReason::TransferFailed:
        case flash::StopReason::OutOfStep:
        case flash::StopReason::NoMemory: break;
    }
    return StepStatus::TransferFailed;
}

Step stepOf(flash::StepKind k) {
    switch (k) {
        case flash::StepKind::Erase: return Step::Erase;
        case flash::StepKind::Record: return Step::Record;
        case flash::StepKind::Version: return Step::Version;
        case flash::StepKind::Jump: return Step::Jump;
    }
    return Step::Erase;
}

}  // namespace

FlashReport Session::flash(const std::vector<HexRecord>& records, FlashOptions options) {
    std::vector<flash::PlanStep> plan;
    if (!flash::planFromRecords(records, flash::PlanOptions{options.erase, options.run}, plan)) throw std::bad_alloc();
    flash::SessionMachine machine(plan, flash::MachineOptions{options.window, ctx_.readTimeoutMs, ctx_.eraseReadTimeoutMs});
    ObserverAdapter adapter(observer_);
    const flash::LinkRun run =
        flash::runOverLink(machine, link_, ctx_, flash::LinkDriverOptions{cancel_, observer_ ? &adapter : nullptr});
    requests_ += run.requestsSent;
    roundTrips_ += run.repliesRead;

    const flash::FlashReport& r = run.report;
    FlashReport report;
    report.last.step = stepOf(r.last.kind);
    report.last.status = statusOf(r.reason);
    report.last.exchange = ExchangeResult{r.last.request, r.last.reply, r.last.accepted};
    report.last.event = r.last.event;
    report.last.reply = r.last.received;
    report.acknowledged = r.acknowledged;
    report.failedRecord = r.failedRecord;
    report.dataBytes = r.dataBytes;
    report.erased = r.erased;
    report.ran = r.ran;
    report.version = r.version;
    report.versionRead = r.versionRead;
    bool any = false;
    for (std::size_t s = r.uncertainBegin; s < r.uncertainEnd && s < plan.size(); ++s) {
        if (plan[s].kind != flash::StepKind::Record) continue;
        if (!any) report.uncertainFirst = plan[s].index;
        report.uncertainEnd = plan[s].index + 1;
        any = true;
    }
    return report;
}

}  // namespace vellix::cli
