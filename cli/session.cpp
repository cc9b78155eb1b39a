#include "cli/session.h"

#include <chrono>
#include <thread>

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

FlashReport Session::flash(const std::vector<HexRecord>& records, FlashOptions options) {
    FlashReport report;
    if (options.erase) {
        report.last = erase();
        if (!report.ok()) return report;
        report.erased = true;
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        report.last = sendRecord(records[i]);
        if (!report.ok()) {
            report.failedRecord = i;
            return report;
        }
        ++report.acknowledged;
        report.dataBytes += imageBytes(records[i]);
        if (observer_ != nullptr) observer_->recordAcknowledged(i);
    }
    BootVersion v{};
    report.last = version(v);
    if (report.last.exchange.reply == TransferOutcome::Done) report.versionRead = true;
    if (report.last.status == StepStatus::Done) report.version = v;
    // A version reply that does not decode is no reason to call the flash failed.
    if (report.last.status == StepStatus::Refused) report.last.status = StepStatus::Done;
    if (!report.ok()) return report;
    if (options.run) {
        report.last = jump();
        report.ran = report.ok();
    }
    return report;
}

}  // namespace vellix::cli
