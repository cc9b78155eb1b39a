/*
 * Turns the report of a flash into an ending and the phrases that describe it. judgeFlash settles
 * the ending first, then which records were acknowledged, failed or are in doubt, and words the
 * result from those. Record indexes count from 0 in the report and the verdict, but from 1 in the
 * text. The wording of a transfer problem or of a refusing reply is worked out separately, from a
 * single exchange or packet.
 */
#include "flash/verdict.h"

#include <cstdio>

namespace vellix::flash {

// Without a stop code, or without an event to compare it with, nothing counts as cut short.
bool cutShort(const StepExchange& e, std::optional<std::uint32_t> stopCode) {
    return stopCode && e.event && e.event->errorCode == *stopCode;
}

Ending endingOf(const FlashReport& r, std::optional<std::uint32_t> stopCode) {
    switch (r.reason) {
        case StopReason::Done: return Ending::Done;
        case StopReason::Refused: return Ending::Refused;
        case StopReason::Cancelled: return Ending::Interrupted;
        case StopReason::NoMemory: return Ending::NoMemory;
        case StopReason::TransferFailed:
        case StopReason::OutOfStep: break;
    }
    // Only a failed transfer or a step out of order gets here; a stop code cannot turn a refusal
    // into an interruption.
    return cutShort(r.last, stopCode) ? Ending::Interrupted : Ending::TransferFailed;
}

bool timedOut(const StepExchange& e) {
    // A failed write stays the failure, whatever the read after it came to.
    return e.request == Transfer::TimedOut ||
           (e.request == Transfer::Done && e.reply == Transfer::TimedOut);
}

std::string transferProblem(const StepExchange& e, std::uint32_t readTimeoutMs, std::uint32_t eraseTimeoutMs,
                            const std::string& cause) {
    // The request is judged before the reply, so the reply's state counts only once the write is
    // neither missing, timed out nor failed.
    if (e.request == Transfer::None) return "the device is not open";
    // The system's own time-out code too: on Linux the kernel's limit, not ours, ended it.
    if (e.request == Transfer::TimedOut) return "writing the request timed out" + cause;
    if (e.request == Transfer::Failed) return "writing the request failed" + cause;
    if (e.reply == Transfer::TimedOut) {
        char text[48];
        // %g drops trailing zeros: 250 ms reads "0.25 s" and 1500 ms "1.5 s". Dividing by 1000.0
        // keeps the fraction.
        std::snprintf(text, sizeof text, "no reply within %g s",
                      (e.kind == StepKind::Erase ? eraseTimeoutMs : readTimeoutMs) / 1000.0);
        return text;
    }
    if (e.reply == Transfer::Failed) return "reading the reply failed" + cause;
    return "the transfer failed";
}

std::string refusalOf(const Packet& reply) {
    // Both framings lead to the same answer: 10 01 10 15 and 01 15 each end at 0x15, a NAK. Bytes
    // 0 to 3 may be read.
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
    char text[80];
    std::snprintf(text, sizeof text, "it answered with command 0x%02X, which is no acknowledgement", reply.bytes[p]);
    return text;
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

// `number` is already counted from 1. A `line` of 0 means there is none, and the address is then
// used; it is optional because 0 is itself a valid address.
std::string recordName(std::size_t number, std::uint32_t line, std::optional<std::uint32_t> address,
                       const std::string& file) {
    const std::string n = "record " + std::to_string(number);
    if (line != 0) return n + " (" + file + ":" + std::to_string(line) + ")";
    if (!address) return n + " (of " + file + ")";
    char at[16];
    std::snprintf(at, sizeof at, "0x%08x", static_cast<unsigned>(*address));
    return n + " (" + file + " at " + at + ")";
}

// `index` must be within `records`. Records other than data have no address of their own and give
// nothing.
std::optional<std::uint32_t> dataAddressOf(const std::vector<HexRecord>& records, std::size_t index) {
    if (records[index].type != kData) return std::nullopt;
    // Its offset in the window the last extended linear address record before it set.
    std::uint32_t base = 0;
    // The test comes before the decrement, so the walk starts at the record before `index` and
    // stops after record 0 without wrapping. If no base is found, it stays 0.
    for (std::size_t i = index; i-- > 0;)
        if (records[i].type == kExtendedLinear && records[i].data.size() == 2) {
            // The two bytes are the upper half, high byte first: 1D 00 gives 0x1D000000, and an
            // offset of 0x20 then makes 0x1D000020.
            base = std::uint32_t{records[i].data[0]} << 24 | std::uint32_t{records[i].data[1]} << 16;
            break;
        }
    return base + records[index].offset;
}

FlashVerdict judgeFlash(const FlashReport& f, const std::vector<HexRecord>& records, const std::string& file,
                        bool raw, std::uint32_t window, std::optional<std::uint32_t> stopCode) {
    FlashVerdict v;
    v.ending = endingOf(f, stopCode);
    const auto name = [&](std::size_t i) {
        return recordName(i + 1, raw ? 0 : records[i].line, raw ? dataAddressOf(records, i) : std::nullopt, file);
    };
    // A count becomes the index of the last one. It is used on `records` below, so the count must
    // not exceed their number.
    if (f.acknowledged > 0) v.lastAcknowledged = f.acknowledged - 1;
    // An index outside `records` is dropped, so `name` never gets it and the step is named
    // instead.
    if (f.failedRecord && *f.failedRecord < records.size()) v.failedRecord = f.failedRecord;
    std::size_t first = f.uncertainRecordsFirst;
    // The refusal names its record only where no request went before it
    // since the last drain; past one, a lost request would have shifted the
    // replies, so every record since the drain stays in doubt.
    if (f.reason == StopReason::Refused && v.failedRecord && *v.failedRecord == first) first = *v.failedRecord + 1;
    // The report's end is exclusive, the pair's inclusive. An empty range leaves `uncertain`
    // unset.
    if (f.uncertainRecordsEnd > first) v.uncertain = std::make_pair(first, f.uncertainRecordsEnd - 1);
    if (v.ending == Ending::Done) return v;

    // A record is named only if the last step was one; a failed erase is worded as the step.
    v.what = v.ending == Ending::NoMemory ? "the plan of " + std::to_string(records.size()) + " records"
             : f.last.kind == StepKind::Record && v.failedRecord ? name(*v.failedRecord)
                                                                 : stepName(f.last.kind);
    v.howFar = v.lastAcknowledged ? "last acknowledged: " + name(*v.lastAcknowledged)
               : f.erased         ? "no record was acknowledged"
                                  : "nothing was acknowledged";
    // With requests in flight a reply names no record: what it belongs to is not known.
    if (v.uncertain && v.uncertain->first != v.uncertain->second)
        v.inFlight = "with " + std::to_string(window) + " requests in flight, records " +
                     std::to_string(v.uncertain->first + 1) + " to " + std::to_string(v.uncertain->second + 1) +
                     " are uncertain";
    // Stays empty when nothing was erased or acknowledged, as there is then no known change to
    // report.
    v.holds = f.erased ? (f.acknowledged > 0 ? "the device is now erased and partly written" : "the device is now erased")
              : f.acknowledged > 0 ? "the device is now partly written"
                                   : std::string();
    return v;
}

}  // namespace vellix::flash
