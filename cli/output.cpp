/*
 * Puts the results of a run into words: text lines and progress for people, one JSON object for
 * scripts, and a compact JSON line per board for a log. Console decides which stream a line goes
 * to, keeps the messages for the JSON report, and moves results to the error stream once standard
 * output fails. ConsoleObserver turns acknowledged records and frames into progress, reply notices
 * and a trace. At the end printReport or printBatchReport reads the finished reports, so messages
 * said after the JSON is built are not in it.
 */
#include "cli/output.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>

#include "cli/board_flash.h"
#include "cli/flasher.h"
#include "cli/terminal.h"
#include "cli/text.h"


#ifndef VELLIX_VERSION
#define VELLIX_VERSION "0.0.0"
#endif

namespace vellix::cli {
namespace {

// The JSON object's schema and its major version: a change that a script
// reading version 1 would misread gives version 2 (docs/json.md).
constexpr const char* kJsonSchema = "vellix/1";

// In the order the fields are set: the schema first, then what a reader looks at first.
using json = nlohmann::ordered_json;

std::string bytesText(double bytes) {
    char text[32];
    formatBytes(text, sizeof text, bytes);
    return text;
}

json versionJson(const BootVersion& v) {
    return {{"high", v.versionHigh}, {"low", v.versionLow}, {"extra", v.versionExtra}, {"text", versionText(v)}};
}

// The address is left out, not null, when the record has none.
json recordJson(const RecordRef& r) {
    json j{{"number", r.number}, {"line", r.line}, {"record", r.text}};
    if (r.address) j["address"] = *r.address;
    return j;
}

// Never throws: a byte that is not UTF-8 (a file name is bytes) becomes U+FFFD.
std::string dumpJson(const json& j, int indent) { return j.dump(indent, ' ', false, json::error_handler_t::replace); }

// The command is null when there is none, while the reason and the record's fields are there only
// when they apply.
json deviceLogArray(const std::vector<DeviceCommand>& log) {
    json out = json::array();
    for (const DeviceCommand& c : log) {
        json e{{"time_ms", c.timeMs}, {"accepted", c.accepted}, {"replied", c.replied}};
        e["command"] = c.command ? json(*c.command) : json(nullptr);
        if (!c.reason.empty()) e["reason"] = c.reason;
        if (c.recordType) {
            e["record_type"] = *c.recordType;
            e["address"] = c.address;
            e["length"] = c.length;
        }
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace

// A comma goes in wherever the digits still to come are a multiple of three: 1234567 gets one
// before the 2 and one before the 5, giving 1,234,567. A negative value shows as 0.
std::string grouped(double value) {
    std::string digits = fmt::format("{:.0f}", value < 0 ? 0.0 : value);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// Without a positive limit the share is shown as 0.0 %, which avoids a division by zero.
std::string rateOfWire(double bytesPerSecond, double wireLimit) {
    return fmt::format("{} B/s ({:.1f} % of the wire limit)", grouped(bytesPerSecond),
                       wireLimit > 0 ? 100.0 * bytesPerSecond / wireLimit : 0.0);
}

// The object for a command line that only prints something: it has the same leading fields as a
// run's report, with success fixed and no messages.
std::string printedJson(const std::string& command, const std::string& help) {
    json j{{"schema", kJsonSchema},
           {"vellix_version", VELLIX_VERSION},
           {"command", command.empty() ? json(nullptr) : json(command)},
           {"ok", true},
           {"exit_code", 0},
           {"messages", json::array()}};
    if (!help.empty()) j["help"] = help;
    return dumpJson(j, 2) + "\n";
}

// A cause set by the run wins over one derived from the exit code, and a successful run keeps
// whatever it has. Codes from kExitSignalBase up are tested first, as they form a range; a code
// that matches nothing here counts as a usage error.
std::string causeOf(const Report& r) {
    if (!r.cause.empty() || r.exitCode == kExitOk) return r.cause;
    if (r.exitCode >= kExitSignalBase) return "stopped";
    switch (r.exitCode) {
        case kExitRefused: return "refused";
        case kExitNoDevice: return "no_device";
        case kExitTransfer: return "transfer_failed";
    }
    return "usage";
}

// The third part shows only when it is not zero: 1, 2, 0 gives "1.2" and 1, 2, 3 gives "1.2.3".
std::string versionText(const BootVersion& v) {
    return v.versionExtra != 0 ? fmt::format("{}.{}.{}", v.versionHigh, v.versionLow, v.versionExtra)
                               : fmt::format("{}.{}", v.versionHigh, v.versionLow);
}

Console::Console(bool json, bool quiet, bool verbose, std::FILE* out, std::FILE* err)
    : json_(json), quiet_(quiet), verbose_(verbose), out_(out), err_(err) {}

void Console::info(const std::string& line) {
    if (json_ || quiet_ || lost_) return;
    output(line + "\n");
}

// A result must not vanish with standard output: the line whose write fails, and each later one,
// goes to the error stream. With JSON or quiet nothing is written at all.
void Console::result(const std::string& line) {
    if (json_ || quiet_) return;
    if (!lost_ && output(line + "\n")) return;
    std::lock_guard<std::mutex> lock(mutex_);
    writeText(err_, "vellix: " + line + "\n");
}

// Shared by errors, warnings, hints and notices. The lock keeps the message from mixing with a bar
// drawn by another thread. The bar is wiped first, so the text does not land on its line, and
// standard output is flushed, so that earlier results come out before this message. The message is
// also kept for the JSON report.
void Console::say(Message m, const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(std::move(m));
    if (bar_ != nullptr) bar_->clear();
    if (!lost_) std::fflush(out_);
    writeText(err_, "vellix: " + line + "\n");
}

void Console::error(const std::string& text) { say({"error", text, {}, 0}, "error: " + text); }
void Console::warning(const std::string& text) { say({"warning", text, {}, 0}, "warning: " + text); }
void Console::hint(const std::string& text) { say({"hint", text, {}, 0}, "  " + text); }
void Console::notice(const std::string& text) {
    // A quiet run drops the notice from the JSON report as well, since say is what records it.
    if (!quiet_) say({"notice", text, {}, 0}, text);
}

void Console::fileError(const std::string& file, std::uint32_t line, const std::string& reason) {
    say({"error", reason, file, line}, line != 0 ? fmt::format("{}:{}: {}", file, line, reason) : file + ": " + reason);
}

std::vector<Message> Console::messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

// The console only borrows the bar: whoever sets it must set null before the bar is destroyed, or
// the next message would wipe a dead object.
void Console::setBar(Progress* bar) {
    std::lock_guard<std::mutex> lock(mutex_);
    bar_ = bar;
}

// After the first failure nothing more is tried. errno is handed on at once, before another call
// can change it.
bool Console::output(const std::string& text) {
    if (lost_) return false;
    if (writeText(out_, text)) return true;
    lostOutput(errno);
    return false;
}

// Tells of the loss once, however many writes fail. lost_ is set first, so that later lines
// already take the other way.
void Console::lostOutput(int error) {
    if (lost_) return;
    lost_ = true;
    writeText(err_, std::string("vellix: standard output went away (") + std::strerror(error) +
                        "): nothing more is written there; the run goes on and its result follows here\n");
}

// A terminal on the error stream gets the bar even with --json, as the bar does not touch standard
// output. Plain lines do go there, so they are off when it carries JSON or is lost.
ProgressStyle Console::progressStyle() const {
    if (quiet_) return ProgressStyle::Off;
    if (isTerminal(err_)) return ProgressStyle::Bar;
    // Without a terminal, plain lines; with --json stdout is the script's alone.
    return json_ || lost_ ? ProgressStyle::Off : ProgressStyle::Lines;
}

ConsoleObserver::ConsoleObserver(Console& console, const flash::Clock& clock) : console_(console), clock_(clock) {}

// Keeps the pointer, not a copy: the records must stay alive and unchanged until endProgress. A
// verbose run has no progress display, as its frames fill the error stream. Only a bar is made
// known to the console, because plain lines need no wiping. The last call shows the state at zero
// bytes.
void ConsoleObserver::startProgress(const std::vector<HexRecord>* records, std::uint64_t totalBytes) {
    records_ = records;
    done_ = 0;
    const ProgressStyle style = console_.verbose() ? ProgressStyle::Off : console_.progressStyle();
    progress_.emplace(style == ProgressStyle::Lines ? console_.out() : console_.err(), style, totalBytes);
    if (style == ProgressStyle::Bar) console_.setBar(&*progress_);
    update();
}

void ConsoleObserver::update() {
    {
        // A message from another thread may wipe the bar meanwhile.
        std::lock_guard<std::mutex> lock(console_.lineLock());
        progress_->update(done_, clock_.now());
        // The lock ends with this block, because setBar below takes the console's mutex itself.
        if (!progress_->failed()) return;
    }
    // Lines go to standard output; a bar on a terminal that failed is just dropped.
    console_.setBar(nullptr);
    // Only a failure of standard output counts as its loss. The stream and the error are read from
    // progress_, so it is reset last.
    if (progress_->out() == console_.out()) console_.lostOutput(progress_->error());
    progress_.reset();
}

// The bar is withdrawn from the console before it is finished and destroyed, so a message from
// another thread cannot reach it. progress_ may already be empty after a failed write.
void ConsoleObserver::endProgress() {
    console_.setBar(nullptr);
    if (progress_) progress_->finish();
    progress_.reset();
    records_ = nullptr;
}

// The callback holds this observer's address, so the observer must stay where it is while the
// watch is in use. Its notices go through the console and so respect quiet and wipe the bar.
void ConsoleObserver::watchReplies(std::uint32_t eraseLimitMs, std::uint32_t replyLimitMs) {
    watch_.emplace([this](const std::string& text) { console_.notice(text); }, eraseLimitMs, replyLimitMs);
}

void ConsoleObserver::settle() {
    if (watch_) watch_->settle();
}

// The watch hears of each frame whether or not the run is verbose; the trace below is only for
// verbose runs, with ">" for sent and "<" for received.
void ConsoleObserver::frame(flash::Direction direction, const std::uint8_t* bytes, std::size_t n) {
    if (watch_) {
        if (direction == flash::Direction::Sent) watch_->sent(bytes, n);
        else watch_->received();
    }
    if (!console_.verbose()) return;
    writeText(console_.err(), fmt::format("{} {}\n", direction == flash::Direction::Sent ? ">" : "<", hexBytes(bytes, n)));
}

// The index must be one of the records given to startProgress, as it is not checked here. Progress
// counts the image bytes a record carries, not its length on the wire. Nothing is counted once the
// display is gone.
void ConsoleObserver::recordAcknowledged(std::size_t index, const flash::Progress&) {
    if (!progress_ || records_ == nullptr) return;
    done_ += imageBytes((*records_)[index]);
    update();
}

std::string deviceLogJson(const std::vector<DeviceCommand>& log) { return dumpJson(deviceLogArray(log), 1); }

namespace {

// Builds the report in the order a reader sees it, as ordered_json keeps the order of insertion.
// The flags in r.reached decide which parts appear: an absent field means the run never got that
// far, while null means it got there and had nothing to tell.
json reportJson(const Console& console, const Report& r) {
    // Each field is there once the run got as far as what it tells
    // (docs/json.md): a usage error tells only what was wrong.
    json j{{"schema", kJsonSchema},
           {"vellix_version", VELLIX_VERSION},
           {"command", r.command.empty() ? json(nullptr) : json(r.command)},
           {"ok", r.exitCode == 0},
           {"exit_code", r.exitCode}};
    if (r.exitCode != 0) j["cause"] = causeOf(r);
    if (!r.error.empty()) j["error"] = r.error;
    if (!r.hints.empty()) j["hints"] = r.hints;
    json messages = json::array();
    for (const Message& m : console.messages()) {
        json o{{"level", m.level}, {"text", m.text}};
        if (!m.file.empty()) o["file"] = m.file, o["line"] = m.line;
        messages.push_back(std::move(o));
    }
    // The run's notes follow the console's messages in the same array, at a level of their own.
    for (const std::string& note : r.notes) messages.push_back({{"level", "note"}, {"text", note}});
    j["messages"] = messages;
    json warnings = json::array();
    const Reached& at = r.reached;
    if (at.started) j["simulated"] = r.simulated;
    if (at.searched) {
        json devices = json::array();
        for (const DeviceEntry& d : r.devices) {
            json o{{"path", d.path}};
            // The port is null when unknown, so each device has the field; version and error are
            // there only when known.
            o["port"] = d.port.empty() ? json(nullptr) : json(d.port);
            if (d.version) o["version"] = versionJson(*d.version);
            if (!d.problem.empty()) o["error"] = d.problem;
            devices.push_back(std::move(o));
        }
        j["devices"] = devices;
        j["inaccessible"] = r.inaccessible;
    }
    if (at.opened && r.opened) {
        json o{{"path", r.opened->path}};
        o["port"] = r.opened->port.empty() ? json(nullptr) : json(r.opened->port);
        j["device"] = o;
    }
    if (r.version) j["version"] = versionJson(*r.version);
    if (at.started && !r.file.empty()) {
        j["file"] = r.file;
        if (r.base) j["base"] = *r.base;
        // The dump replaces such bytes, so the name shown is not the exact one; the warning says
        // so.
        if (!isUtf8(r.file))
            warnings.push_back("the file's name is not valid UTF-8: each byte that is not is shown as U+FFFD");
    }
    if (at.fileRead) {
        json errors = json::array();
        for (const HexError& e : r.fileErrors) errors.push_back({{"line", e.line}, {"reason", e.reason}});
        // Null tells that the file stage was reached without a hash.
        j["file_sha256"] = r.sha256.empty() ? json(nullptr) : json(r.sha256);
        j["file_errors"] = errors;
        j["file_error_count"] = r.fileErrorCount;
    }
    if (at.planned) {
        json runs = json::array();
        for (const auto& [address, length] : r.runs) runs.push_back({{"address", address}, {"length", length}});
        json splits = json::array();
        for (const Split& s : r.splits)
            splits.push_back({{"line", s.line}, {"parts", s.parts}, {"too_long", s.tooLong},
                              {"crosses_64k", s.crossesWindow}});
        j["image"] = {{"bytes", r.imageBytes}, {"crc32", fmt::format("{:08x}", r.imageCrc)}, {"runs", runs}};
        j["records"] = {{"in_file", r.fileRecords},  {"planned", r.plannedRecords},
                        {"acknowledged", r.acknowledged}, {"address_records_added", r.addressRecordsAdded},
                        {"splits", splits}, {"packed", r.packed}, {"skipped_blank", r.blankRecordsSkipped}};
        j["bytes_skipped_blank"] = r.blankBytesSkipped;
        j["window"] = r.window;
        j["dry_run"] = r.dryRun;
        // The texts of the records are listed only for a dry run.
        if (r.dryRun) j["planned_records"] = r.plannedTexts;
        if (r.estimate) {
            const Estimate& e = *r.estimate;
            // An estimate without record time gives a rate of 0 rather than a division by zero.
            // The rate leaves out the erase time: 50000 bytes in 2 s of records is 25000 B/s,
            // however long the erase takes.
            const double rate = e.recordSeconds > 0 ? static_cast<double>(e.dataBytes) / e.recordSeconds : 0.0;
            j["estimate"] = {{"seconds", e.seconds},
                             {"erase_seconds", e.eraseSeconds},
                             {"record_seconds", e.recordSeconds},
                             {"bytes_per_second", rate},
                             {"wire_limit_bytes_per_second", e.wireLimit},
                             {"wire_limit_percent", 100.0 * rate / e.wireLimit}};
        }
    }
    // A planned flash tells these three even if no device was opened, so a script can read false
    // instead of missing them. The commands erase and run tell theirs below, only once a device
    // was opened.
    if (r.command == "flash" && at.planned && !r.dryRun) {
        j["erased"] = r.erased;
        j["flashed"] = r.flashed;
        j["ran"] = r.ran;
    }
    if (at.opened) {
        j["round_trips"] = r.roundTrips;
        if (r.command == "erase") j["erased"] = r.erased;
        if (r.command == "run") j["ran"] = r.ran;
        if (r.command == "flash") {
            j["bytes_sent"] = r.bytesSent;
            j["requests"] = r.requests;
            j["seconds"] = r.seconds;
            // The measured rate, from bytes sent and the run's seconds; a run that took no time
            // shows 0.
            j["bytes_per_second"] = r.seconds > 0 ? static_cast<double>(r.bytesSent) / r.seconds : 0.0;
            j["failed_record"] = r.failedRecord ? recordJson(*r.failedRecord) : json(nullptr);
            j["last_acknowledged"] = r.lastAcknowledged ? recordJson(*r.lastAcknowledged) : json(nullptr);
            // The first and last record of the range whose fate is not known, or null when there
            // is none.
            j["uncertain"] = r.uncertain ? json{{"first", recordJson(r.uncertain->first)},
                                                {"last", recordJson(r.uncertain->second)}}
                                         : json(nullptr);
        }
    }
    if (r.simulatedFlashMatches) j["simulated_flash_matches"] = *r.simulatedFlashMatches;
    if (r.deviceLog) j["device_log"] = deviceLogArray(*r.deviceLog);
    // Added last and only when there are any, as they concern the report itself.
    if (!warnings.empty()) j["warnings"] = warnings;
    return j;
}

// The error is said after the object was built, so it reaches the error stream only; the exit code
// is then all a script has.
void outputJson(Console& console, const json& j, int exitCode) {
    if (!console.output(dumpJson(j, 2) + "\n"))
        console.error(fmt::format("the JSON report was not delivered; the exit code, {}, is the result", exitCode));
}

// Used both for the batch report and for the log line. Cause, error and hints appear only when
// there is something to say, while version and the record fields are always there and may be null.
// The version is plain text here, not the object with its parts that reportJson gives.
json boardJson(const BoardResult& b) {
    const Report& r = b.report;
    json j{{"board", b.number},     {"path", b.path},
           {"port", b.port.empty() ? json(nullptr) : json(b.port)},
           {"result", endingWord(b.ending)}, {"ok", r.exitCode == 0}, {"exit_code", r.exitCode}};
    if (r.exitCode != 0) j["cause"] = causeOf(r);
    if (!r.error.empty()) j["error"] = r.error;
    if (!r.hints.empty()) j["hints"] = r.hints;
    j["erased"] = r.erased;
    j["flashed"] = r.flashed;
    j["ran"] = r.ran;
    j["acknowledged"] = r.acknowledged;
    j["planned"] = r.plannedRecords;
    j["bytes_sent"] = r.bytesSent;
    j["seconds"] = r.seconds;
    j["version"] = r.version ? json(versionText(*r.version)) : json(nullptr);
    j["failed_record"] = r.failedRecord ? recordJson(*r.failedRecord) : json(nullptr);
    j["last_acknowledged"] = r.lastAcknowledged ? recordJson(*r.lastAcknowledged) : json(nullptr);
    j["uncertain"] = r.uncertain ? json{{"first", recordJson(r.uncertain->first)}, {"last", recordJson(r.uncertain->second)}}
                                 : json(nullptr);
    if (b.simulatedFlashMatches) j["simulated_flash_matches"] = *b.simulatedFlashMatches;
    return j;
}

// Reads like "3 boards: 2 passed, 1 failed"; stopped boards are named only when there are some.
std::string boardsDone(const BatchTally& t) {
    std::string text = fmt::format("{} board{}: {} passed, {} failed", t.boards, t.boards == 1 ? "" : "s", t.passed,
                                   t.failed);
    if (t.stopped > 0) text += fmt::format(", {} stopped", t.stopped);
    return text;
}

}  // namespace

// Any ending other than passed or stopped counts as failed, so the three counts add up to the
// number of boards.
BatchTally tallyOf(const std::vector<BoardResult>& boards) {
    BatchTally t;
    for (const BoardResult& b : boards) {
        ++t.boards;
        if (b.ending == BoardEnding::Passed) ++t.passed;
        else if (b.ending == BoardEnding::Stopped) ++t.stopped;
        else ++t.failed;
    }
    return t;
}

// One line for a board as it ended, such as "PASS", its place and number, "120/120 records" and
// the time. The reason is added for a board that did not pass, and the simulated flash is
// mentioned only when it was compared and differs.
std::string boardLine(const BoardResult& b) {
    const Report& r = b.report;
    std::string line = fmt::format("{} {}  board {}  {}/{} records  {:.2f} s", b.ending == BoardEnding::Passed ? "PASS" : b.ending == BoardEnding::Stopped ? "STOP" : "FAIL",
                                   placeOf(b), b.number, r.acknowledged, r.plannedRecords, r.seconds);
    if (b.ending != BoardEnding::Passed) line += fmt::format("  {}: {}", endingWord(b.ending), r.error);
    if (b.simulatedFlashMatches && !*b.simulatedFlashMatches) line += "  simulated flash does NOT match the image";
    return line;
}

std::string tallyLine(const BatchTally& t) { return "tally: " + boardsDone(t); }

// The indent of -1 puts the whole object on one line, and JSON escapes newlines inside strings, so
// each board takes exactly one line of the log. The closing newline is part of the text. update
// adds the board's fields after the four set here, none of which share a name with them.
std::string boardLogLine(const BoardResult& b, const std::string& file, std::uint32_t imageCrc, const std::string& sha256,
                         const std::string& timeUtc) {
    json j{{"time", timeUtc},
           {"file", file},
           {"image_crc32", fmt::format("{:08x}", imageCrc)},
           {"file_sha256", sha256.empty() ? json(nullptr) : json(sha256)}};
    j.update(boardJson(b));
    return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// Reports a whole batch. With JSON it is one object holding the boards and their tally. Otherwise
// a table, if asked for, is followed by the reasons of the boards that did not pass, then the
// tally and the notes of the whole run.
void printBatchReport(Console& console, const Report& whole, const std::vector<BoardResult>& boards, bool table) {
    const BatchTally t = tallyOf(boards);
    if (console.json()) {
        json j = reportJson(console, whole);
        // These fields describe a single device and would mislead for a batch; each board has its
        // own below. Erasing a key that is not there does nothing.
        for (const char* key : {"erased", "flashed", "ran", "bytes_sent", "round_trips", "requests", "seconds",
                                "bytes_per_second", "failed_record", "last_acknowledged", "uncertain"})
            j.erase(key);
        // Tested first, since reading a missing key with [] would add it as null.
        if (j.contains("records")) j["records"].erase("acknowledged");  // each board's own
        json list = json::array();
        for (const BoardResult& b : boards) list.push_back(boardJson(b));
        j["boards"] = list;
        j["tally"] = {{"boards", t.boards}, {"passed", t.passed}, {"failed", t.failed}, {"stopped", t.stopped}};
        return outputJson(console, j, whole.exitCode);
    }
    if (table && !boards.empty()) {
        // Starts at the length of the heading "place" and grows to the longest place, so the
        // columns line up.
        std::size_t width = 5;
        for (const BoardResult& b : boards) width = std::max(width, placeOf(b).size());
        console.result(fmt::format("{:>5}  {:<{}}  {:<14}  {:>13}  {:>8}", "board", "place", width, "result", "records",
                                   "seconds"));
        for (const BoardResult& b : boards) {
            // The width follows placeOf(b) in the arguments because the nested {} takes the next
            // one. The widths must match those of the heading above.
            std::string line = fmt::format("{:>5}  {:<{}}  {:<14}  {:>13}  {:>8.2f}", b.number, placeOf(b), width,
                                           endingWord(b.ending),
                                           fmt::format("{}/{}", b.report.acknowledged, b.report.plannedRecords),
                                           b.report.seconds);
            if (b.simulatedFlashMatches)
                line += *b.simulatedFlashMatches ? "  flash = image" : "  flash does NOT match the image";
            console.result(line);
        }
    }
    // A station has shown each board's reason as it ended.
    for (const BoardResult& b : boards)
        if (table && b.ending != BoardEnding::Passed) {
            console.error(fmt::format("{} (board {}): {}", placeOf(b), b.number, b.report.error));
            for (const std::string& hint : b.report.hints) console.error("  " + hint);
        }
    console.result(boardsDone(t));
    for (const std::string& note : whole.notes) console.result(note);
}

// With JSON the object is the whole output. Otherwise only a completed flash gets the summary; any
// other run prints just its notes.
void printReport(Console& console, const Report& r) {
    if (console.json()) return outputJson(console, reportJson(console, r), r.exitCode);

    const auto notes = [&] {
        for (const std::string& note : r.notes) console.result(note);
    };
    if (r.command != "flash" || !r.flashed) return notes();
    const double rate = r.seconds > 0 ? static_cast<double>(r.bytesSent) / r.seconds : 0.0;
    // For a simulated device the seconds are the device's time, and the line says so. The rate is
    // 0 when no time passed.
    console.result(fmt::format("flashed {} records, {} in {:.2f} s{} ({}/s), {} round trips", r.acknowledged,
                             bytesText(static_cast<double>(r.bytesSent)), r.seconds,
                             r.simulated ? " of simulated device time" : "", bytesText(rate), r.roundTrips));
    if (r.version) console.result("bootloader version " + versionText(*r.version));
    // The CRC covers the image's bytes in address order and the SHA-256 the file, so the two
    // identify different things.
    console.result(fmt::format("image CRC-32 {:08x} ({} bytes in address order), file SHA-256 {}", r.imageCrc,
                               r.imageBytes, r.sha256.empty() ? "not computed" : r.sha256));
    // Three cases: the simulated flash was compared and matches, was compared and differs, or no
    // comparison was made.
    if (r.simulatedFlashMatches)
        console.result(*r.simulatedFlashMatches ? "simulated device: its flash holds exactly the image"
                                              : "simulated device: its flash does NOT match the image");
    else
        console.result("the device's flash cannot be read back: only the acknowledgements vouch for it");
    if (r.ran) console.result("started the application");
    notes();
}

}  // namespace vellix::cli
