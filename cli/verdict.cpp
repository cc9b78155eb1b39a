#include "cli/verdict.h"

#include <fmt/format.h>

#include <csignal>
#include <filesystem>
#include <utility>

#include "cli/flasher.h"
#include "cli/process.h"
#include "cli/sim_options.h"
#include "cli/text.h"

namespace vellix::cli {
namespace {

using flash::FlashReport;
using flash::SessionLimits;
using flash::StepExchange;
using flash::StepKind;
using flash::StopReason;
using flash::Transfer;

// The cause of a failed transfer, as --json names it.
const char* transferCause(const StepExchange& e) {
    if (e.request == Transfer::TimedOut) return "write_timeout";
    if (e.request == Transfer::Done && e.reply == Transfer::TimedOut) return "no_reply";
    return "transfer_failed";
}

// What went wrong with a transfer, from the exchange and the link's event.
std::string transferProblem(const StepExchange& e, const Wording& w) {
    return flash::transferProblem(e, w.limits.readTimeoutMs, w.limits.eraseTimeoutMs,
                                  e.event ? ": " + errorWords(w, e.event->errorCode) : std::string());
}

// A reply's frame up to its end (EOT), for -v.
std::string replyBytes(const Packet& reply) {
    std::size_t n = 0;
    while (n < kPacketBytes && reply.bytes[n] != 0x04) n += reply.bytes[n] == 0x10 ? 2 : 1;
    return hexBytes(reply.bytes, std::min<std::size_t>(n + 1, kPacketBytes));
}

}  // namespace

// A system error in the words of the system that gave it; its code under -v.
std::string errorWords(const Wording& w, std::uint32_t code) {
    const std::string words = w.simulated ? simulatedErrorText(code) : systemErrorText(code);
    return w.verbose ? fmt::format("{} (error {})", words, w.simulated ? sim::simulatedErrorCode(code) : code) : words;
}

// 128 + the number of the signal that stopped the run.
int stoppedExit() { return kExitSignalBase + (stopSignal() != 0 ? stopSignal() : SIGINT); }

std::string stoppedBy() { return "interrupted by " + stopName(stopSignal() != 0 ? stopSignal() : SIGINT); }

// What lets this user open a device that is present but refused.
std::vector<std::string> accessFix(DeviceId id) {
#if defined(_WIN32)
    (void)id;
    return {"another program may hold the device open: close it, or check the device's driver in Device Manager"};
#else
    if (id == DeviceId{}) {
        // The package installs the rule; a build from source leaves it in its udev folder.
        std::error_code ignored;
        for (const char* rule : {"/etc/udev/rules.d/70-vellix.rules", "/usr/lib/udev/rules.d/70-vellix.rules",
                                 "/lib/udev/rules.d/70-vellix.rules"})
            if (std::filesystem::is_regular_file(rule, ignored))
                return {fmt::format("the udev rule {} lets the group plugdev open the device: add this user to it "
                                    "(sudo usermod -aG plugdev $USER), log in again and replug the device; or run as "
                                    "root",
                                    rule)};
        return {"install the udev rule that gives the group plugdev access (the vellix package installs it; from the "
                "sources: sudo install -m 0644 udev/70-vellix.rules /etc/udev/rules.d/ && sudo udevadm control "
                "--reload-rules), add this user to the group (sudo usermod -aG plugdev $USER), log in again and "
                "replug the device; or run as root"};
    }
    // The rule shipped names the exports' identity alone.
    return {fmt::format("the udev rule shipped (70-vellix.rules) covers 04D8:003C only; for {:04X}:{:04X} add a rule "
                        "of your own, e.g. /etc/udev/rules.d/71-vellix-local.rules holding:",
                        id.vendorId, id.productId),
            fmt::format("KERNEL==\"hidraw*\", ATTRS{{idVendor}}==\"{:04x}\", ATTRS{{idProduct}}==\"{:04x}\", "
                        "MODE=\"0660\", GROUP=\"plugdev\", TAG+=\"uaccess\"",
                        id.vendorId, id.productId),
            "then sudo udevadm control --reload-rules and replug the device; or run as root"};
#endif
}

// A record of a raw image has no line: it is named by its address.
std::string recordName(const RecordRef& r, const std::string& file) {
    return flash::recordName(r.number, r.line, r.address, file);
}

RecordRef refOf(const std::vector<HexRecord>& records, std::size_t index, bool raw) {
    if (raw) return RecordRef{index + 1, 0, recordText(records[index]), flash::dataAddressOf(records, index)};
    return RecordRef{index + 1, records[index].line, recordText(records[index]), std::nullopt};
}

Ending endingOf(const FlashReport& r) { return flash::endingOf(r, kStoppedTransferCode); }

// Asked for on its own, a version whose reply does not decode was refused.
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

// Fills the report's verdict for a command that did not end Done: the one
// place where what the engine reports becomes an exit code and a message.
void judge(Report& report, const FlashReport& r, Ending e, const Wording& w, const std::string& what) {
    report.exitCode = exitFor(e);
    switch (e) {
        case Ending::Done: return;
        case Ending::Refused:
            report.cause = "refused";
            if (r.last.reply != Transfer::Done) {
                report.error = fmt::format("the device refused {}", what);
            } else if (r.last.kind == StepKind::Version) {
                report.error = "the device's version reply did not decode";
            } else {
                report.error = fmt::format("the device refused {}: {}", what, flash::refusalOf(r.last.received));
            }
            if (w.verbose && r.last.reply == Transfer::Done)
                report.error += "; its reply was " + replyBytes(r.last.received);
            return;
        case Ending::TransferFailed:
            report.cause = transferCause(r.last);
            report.error = fmt::format("{} failed: {}", what, transferProblem(r.last, w));
            if (const char* advice = stillPendingAdvice(r.last)) report.hints.emplace_back(advice);
            if (r.last.kind == StepKind::Erase && r.last.request == Transfer::Done &&
                r.last.reply == Transfer::TimedOut)
                report.hints.push_back(fmt::format(
                    "a large flash may take longer to erase: --erase-timeout SECONDS allows more than {:g} s",
                    w.limits.eraseTimeoutMs / 1000.0));
            return;
        case Ending::Interrupted:
            report.cause = "stopped";
            // Sent, its reply not had: the device may have taken it or not.
            if (flash::cutShort(r.last, kStoppedTransferCode) && r.last.request == Transfer::Done)
                report.error = fmt::format("{} while the reply to {} was awaited", stoppedBy(), what);
            else
                report.error = fmt::format("{} before {}", stoppedBy(), what);
            return;
        case Ending::NoMemory:
            report.cause = "no_memory";
            report.error = fmt::format("not enough memory for {}; nothing was sent", what);
            return;
    }
}

int judgeFlash(Report& report, const FlashReport& f, const std::vector<HexRecord>& records, const std::string& file,
               std::uint32_t window, const Wording& w, bool raw) {
    const flash::FlashVerdict v = flash::judgeFlash(f, records, file, raw, window, kStoppedTransferCode);
    report.erased = f.erased;
    report.ran = f.ran;
    report.version = f.version;
    report.acknowledged = f.acknowledged;
    report.bytesSent = f.dataBytes;
    if (v.lastAcknowledged) report.lastAcknowledged = refOf(records, *v.lastAcknowledged, raw);
    if (v.failedRecord) report.failedRecord = refOf(records, *v.failedRecord, raw);
    if (v.uncertain) report.uncertain = std::make_pair(refOf(records, v.uncertain->first, raw),
                                                       refOf(records, v.uncertain->second, raw));
    if (f.ok()) {
        report.flashed = true;
        report.exitCode = kExitOk;
        return kExitOk;
    }
    const Ending e = v.ending;
    judge(report, f, e, w, v.what);
    // Every way a flash stops says how far it got.
    if (e == Ending::Refused && report.failedRecord)
        report.error += fmt::format("; record text {}", report.failedRecord->text);
    if (!v.inFlight.empty()) report.error += "; " + v.inFlight;
    report.error += "; " + v.howFar;
    // What the device holds now, so that nobody takes it for flashed.
    const std::string now = v.holds.empty() ? std::string() : v.holds + ": ";
    if (e == Ending::Refused)
        report.hints.push_back(
            now + "check that the file is built for this device (`vellix flash --dry-run FILE` shows where its data "
                  "go) and that the device is in its bootloader, then flash it again from the start");
    if (e == Ending::TransferFailed)
        report.hints.push_back(now + "check the cable and that the device is still in its bootloader (`vellix list`), "
                                     "then flash it again from the start");
    if (window > 1 && e == Ending::TransferFailed && f.last.request == Transfer::Done &&
        f.last.reply == Transfer::TimedOut)
        report.hints.push_back(
            "a device that cannot take a report while it programs loses one when several are in flight: "
            "if it answers with --window 1, keep to that");
    if (e == Ending::Interrupted)
        report.hints.push_back(now.empty() ? "the link was closed; flash again from the start to program the device"
                                           : now + "flash it again from the start");
    return report.exitCode;
}

void noteLeft(Report& report) {
    report.cause = "unplugged";
    report.error += "; the device is no longer present";
    report.hints.insert(report.hints.begin(), "plug it in again in its bootloader, then flash it again from the start");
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
