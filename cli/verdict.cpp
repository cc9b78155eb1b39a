#include "cli/verdict.h"

#include <fmt/format.h>

#include <csignal>
#include <filesystem>
#include <utility>

#include "cli/flasher.h"
#include "cli/process.h"
#include "cli/sim_setup.h"
#include "cli/text.h"

namespace vellix::cli {
namespace {

using flash::FlashReport;
using flash::SessionLimits;
using flash::StepExchange;
using flash::StepKind;
using flash::StopReason;
using flash::Transfer;

// The absolute address of a planned data record: its offset in the window
// the last extended linear address record before it set.
std::optional<std::uint32_t> dataAddressOf(const std::vector<HexRecord>& records, std::size_t index) {
    if (records[index].type != flash::kData) return std::nullopt;
    std::uint32_t base = 0;
    for (std::size_t i = index; i-- > 0;)
        if (records[i].type == flash::kExtendedLinear && records[i].data.size() == 2) {
            base = std::uint32_t{records[i].data[0]} << 24 | std::uint32_t{records[i].data[1]} << 16;
            break;
        }
    return base + records[index].offset;
}

std::string stepName(StepKind s) {
    switch (s) {
        case StepKind::Erase: return "the erase";
        case StepKind::Record: return "record";
        case StepKind::Version: return "the version request";
        case StepKind::Jump: return "the jump to the application";
    }
    return "?";
}



// The cause of a failed transfer, as --json names it.
const char* transferCause(const StepExchange& e) {
    if (e.request == Transfer::TimedOut) return "write_timeout";
    if (e.request == Transfer::Done && e.reply == Transfer::TimedOut) return "no_reply";
    return "transfer_failed";
}

// What went wrong with a transfer, from the exchange and the link's event.
std::string transferProblem(const StepExchange& e, const Wording& w) {
    const auto cause = [&] { return e.event ? ": " + errorWords(w, e.event->errorCode) : std::string(); };
    if (e.request == Transfer::None) return "the device is not open";
    if (e.request == Transfer::TimedOut) return "writing the request timed out";
    if (e.request == Transfer::Failed) return "writing the request failed" + cause();
    if (e.reply == Transfer::TimedOut) {
        const std::uint32_t ms = e.kind == StepKind::Erase ? w.limits.eraseTimeoutMs : w.limits.readTimeoutMs;
        return fmt::format("no reply within {:g} s", ms / 1000.0);
    }
    if (e.reply == Transfer::Failed) return "reading the reply failed" + cause();
    return "the transfer failed";
}

// A reply's frame up to its end (EOT), for -v.
std::string replyBytes(const Packet& reply) {
    std::size_t n = 0;
    while (n < kPacketBytes && reply.bytes[n] != 0x04) n += reply.bytes[n] == 0x10 ? 2 : 1;
    return hexBytes(reply.bytes, std::min<std::size_t>(n + 1, kPacketBytes));
}

// What a reply that did not acknowledge the request said, in the protocol's words.
std::string refusalOf(const Packet& reply) {
    std::size_t p = reply.bytes[0] == 0x10 ? 1 : 0;  // DLE, SOH, then the command it answers
    if (reply.bytes[p] != 0x01) return "its reply is not a frame the protocol knows";
    ++p;
    if (reply.bytes[p] == 0x10) ++p;
    switch (reply.bytes[p]) {
        case 0x15: return "it answered NAK";
        case 0x01: return "it answered as to a version request";
        case 0x02: return "it answered as to an erase";
        case 0x03: return "it answered as to a record";
    }
    return fmt::format("it answered with command 0x{:02X}, which is no acknowledgement", reply.bytes[p]);
}

}  // namespace

// A system error in the words of the system that gave it; its code under -v.
std::string errorWords(const Wording& w, std::uint32_t code) {
    const std::string words = w.simulated ? simulatedErrorText(code) : systemErrorText(code);
    return w.verbose ? fmt::format("{} (error {})", words, w.simulated ? simulatedErrorCode(code) : code) : words;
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
    if (r.line == 0)
        return r.address ? fmt::format("record {} ({} at {:#010x})", r.number, file, *r.address)
                         : fmt::format("record {} (of {})", r.number, file);
    return fmt::format("record {} ({}:{})", r.number, file, r.line);
}

RecordRef refOf(const std::vector<HexRecord>& records, std::size_t index, bool raw) {
    if (raw) return RecordRef{index + 1, 0, recordText(records[index]), dataAddressOf(records, index)};
    return RecordRef{index + 1, records[index].line, recordText(records[index]), std::nullopt};
}


// A transfer that a stop request cut short failed for no fault of the device's.
bool cutShort(const StepExchange& e) { return e.event && e.event->errorCode == kStoppedTransferCode; }

Ending endingOf(const FlashReport& r) {
    switch (r.reason) {
        case StopReason::Done: return Ending::Done;
        case StopReason::Refused: return Ending::Refused;
        case StopReason::Cancelled: return Ending::Interrupted;
        case StopReason::NoMemory: return Ending::NoMemory;
        case StopReason::TransferFailed:
        case StopReason::OutOfStep: break;
    }
    return cutShort(r.last) ? Ending::Interrupted : Ending::TransferFailed;
}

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
                report.error = fmt::format("the device refused {}: {}", what, refusalOf(r.last.received));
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
            if (cutShort(r.last) && r.last.request == Transfer::Done)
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
    report.erased = f.erased;
    report.ran = f.ran;
    report.version = f.version;
    report.acknowledged = f.acknowledged;
    report.bytesSent = f.dataBytes;
    if (f.acknowledged > 0) report.lastAcknowledged = refOf(records, f.acknowledged - 1, raw);
    if (f.failedRecord) report.failedRecord = refOf(records, *f.failedRecord, raw);
    // A record the device refused is known: only those sent after it are in doubt.
    std::size_t uncertainFirst = f.uncertainRecordsFirst;
    if (f.reason == StopReason::Refused && f.failedRecord && *f.failedRecord >= uncertainFirst)
        uncertainFirst = *f.failedRecord + 1;
    if (f.uncertainRecordsEnd > uncertainFirst)
        report.uncertain =
            std::make_pair(refOf(records, uncertainFirst, raw), refOf(records, f.uncertainRecordsEnd - 1, raw));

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
    judge(report, f, e, w, what);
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
    // What the device holds now, so that nobody takes it for flashed.
    const std::string holds = f.erased ? (f.acknowledged > 0 ? "the device is now erased and partly written"
                                                             : "the device is now erased")
                              : f.acknowledged > 0 ? "the device is now partly written"
                                                   : std::string();
    const std::string now = holds.empty() ? std::string() : holds + ": ";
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
