#include "cli/verdict.h"

#include <fmt/format.h>

#include <csignal>
#include <utility>

#include "cli/flasher.h"
#include "cli/process.h"

namespace vellix::cli {
namespace {

using flash::FlashReport;
using flash::SessionLimits;
using flash::StepExchange;
using flash::StepKind;
using flash::StopReason;

std::string stepName(StepKind s) {
    switch (s) {
        case StepKind::Erase: return "the erase";
        case StepKind::Record: return "record";
        case StepKind::Version: return "the version request";
        case StepKind::Jump: return "the jump to the application";
    }
    return "?";
}

// What went wrong with a transfer, from the exchange and the link's event.
std::string transferProblem(const StepExchange& e, const SessionLimits& limits) {
    const auto code = [&] { return e.event ? fmt::format(" (system error {})", e.event->errorCode) : std::string(); };
    if (e.request == TransferOutcome::NoDevice) return "the device is not open";
    if (e.request == TransferOutcome::TimedOut) return "writing the request timed out";
    if (e.request == TransferOutcome::Failed) return "writing the request failed" + code();
    if (e.reply == TransferOutcome::TimedOut) {
        const std::uint32_t ms = e.kind == StepKind::Erase ? limits.eraseTimeoutMs : limits.readTimeoutMs;
        return fmt::format("no reply within {:g} s", ms / 1000.0);
    }
    if (e.reply == TransferOutcome::Failed) return "reading the reply failed" + code();
    return "the transfer failed";
}

}  // namespace

int stoppedExit() { return kExitSignalBase + (stopSignal() != 0 ? stopSignal() : SIGINT); }

std::string stoppedBy() { return "interrupted by " + stopName(stopSignal() != 0 ? stopSignal() : SIGINT); }

std::string recordName(const RecordRef& r, const std::string& file) {
    return fmt::format("record {} ({}:{})", r.number, file, r.line);
}

RecordRef refOf(const std::vector<HexRecord>& records, std::size_t index) {
    return RecordRef{index + 1, records[index].line, recordText(records[index])};
}

Ending endingOf(const FlashReport& r) {
    switch (r.reason) {
        case StopReason::Done: return Ending::Done;
        case StopReason::Refused: return Ending::Refused;
        case StopReason::Cancelled: return Ending::Interrupted;
        case StopReason::NoMemory: return Ending::NoMemory;
        case StopReason::TransferFailed:
        case StopReason::OutOfStep: break;
    }
    return Ending::TransferFailed;
}

Ending versionEnding(const FlashReport& r) {
    const Ending e = endingOf(r);
    return e == Ending::Done && !r.version ? Ending::Refused : e;
}

int exitFor(Ending e) {
    switch (e) {
        case Ending::Done: return kExitOk;
        case Ending::Refused: return kExitRefused;
        case Ending::TransferFailed:
        case Ending::NoMemory: return kExitTransfer;
        case Ending::Interrupted: return stoppedExit();
    }
    return kExitTransfer;
}

void judge(Report& report, const FlashReport& r, Ending e, const SessionLimits& limits, const std::string& what) {
    report.exitCode = exitFor(e);
    switch (e) {
        case Ending::Done: return;
        case Ending::Refused:
            report.error = fmt::format("the device refused {}: its reply {}", what,
                                       r.last.reply == TransferOutcome::Done
                                           ? "was " + hexBytes(r.last.received.bytes, 8) + " ..."
                                           : std::string("did not acknowledge it"));
            return;
        case Ending::TransferFailed:
            report.error = fmt::format("{} failed: {}", what, transferProblem(r.last, limits));
            return;
        case Ending::Interrupted:
            report.error = fmt::format("{} before {}", stoppedBy(), what);
            return;
        case Ending::NoMemory:
            report.error = fmt::format("not enough memory for {}; nothing was sent", what);
            return;
    }
}

int judgeFlash(Report& report, const FlashReport& f, const std::vector<HexRecord>& records, const std::string& file,
               std::uint32_t window, const SessionLimits& limits) {
    report.erased = f.erased;
    report.ran = f.ran;
    report.version = f.version;
    report.acknowledged = f.acknowledged;
    report.bytesSent = f.dataBytes;
    if (f.acknowledged > 0) report.lastAcknowledged = refOf(records, f.acknowledged - 1);
    if (f.failedRecord) report.failedRecord = refOf(records, *f.failedRecord);
    if (f.uncertainRecordsEnd > f.uncertainRecordsFirst)
        report.uncertain =
            std::make_pair(refOf(records, f.uncertainRecordsFirst), refOf(records, f.uncertainRecordsEnd - 1));

    if (f.ok()) {
        report.flashed = true;
        report.exitCode = kExitOk;
        return kExitOk;
    }
    const Ending e = endingOf(f);
    const StepKind step = f.last.kind;
    const std::string what = e == Ending::NoMemory ? fmt::format("the plan of {} records", records.size())
                             : step == StepKind::Record && report.failedRecord
                                 ? recordName(*report.failedRecord, file)
                                 : stepName(step);
    judge(report, f, e, limits, what);
    // Every way a flash stops says how far it got.
    const std::string last = report.lastAcknowledged
                                 ? "last acknowledged: " + recordName(*report.lastAcknowledged, file)
                                 : std::string(f.erased ? "no record was acknowledged"
                                                        : "nothing was acknowledged");
    if (e == Ending::Refused && report.failedRecord)
        report.error += fmt::format("; record text {}", report.failedRecord->text);
    // With requests in flight a reply names no record: what it belongs to is not known.
    if (report.uncertain && report.uncertain->first.number != report.uncertain->second.number)
        report.error += fmt::format("; with {} requests in flight, records {} to {} are uncertain", window,
                                    report.uncertain->first.number, report.uncertain->second.number);
    report.error += "; " + last;
    if (e == Ending::TransferFailed)
        report.hints.push_back("the flash stopped: after a failed transfer a late reply could be taken for the "
                               "next acknowledgement. Flash again from the start");
    if (window > 1 && e == Ending::TransferFailed && f.last.request == TransferOutcome::Done &&
        f.last.reply == TransferOutcome::TimedOut)
        report.hints.push_back(
            "a device that cannot take a report while it programs loses one when several are in flight: "
            "if it answers with --window 1, keep to that");
    if (e == Ending::Interrupted) report.hints.push_back("the link was closed; the device is partly programmed");
    return report.exitCode;
}

const char* accessFix() {
#if defined(_WIN32)
    return "another program may hold the device open: close it, or check the device's driver in Device Manager";
#else
    return "install the udev rule that gives users access (udev/70-vellix.rules into /etc/udev/rules.d, then "
           "`udevadm control --reload` and replug the device), or run as root";
#endif
}

int mostSerious(int a, int b) {
    const auto rank = [](int code) {
        if (code >= kExitSignalBase) return 5;
        switch (code) {
            case kExitTransfer: return 4;
            case kExitRefused: return 3;
            case kExitNoDevice: return 2;
            case kExitOk: return 0;
        }
        return 1;  // bad usage, an output file
    };
    return rank(b) > rank(a) ? b : a;
}

}  // namespace vellix::cli
