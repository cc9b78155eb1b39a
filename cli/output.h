// What a run tells its user: lines for people on stdout (progress and frame
// traces on stderr), or with --json one JSON object on stdout at the end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/progress.h"
#include "cli/reply_watch.h"
#include "flash/hex_file.h"
#include "host/link_driver.h"
#include "flash/send_plan.h"
#include "host/session.h"
#include "flash/text.h"
#include "sim/bootloader.h"

namespace vellix::cli {

using flash::HexError;
using flash::HexRecord;
using flash::Split;

struct RecordRef {
    std::size_t number = 0;  // 1-based, in the order sent
    std::uint32_t line = 0;  // 0: a record made from a raw image
    std::string text;
    std::optional<std::uint32_t> address;  // a raw image's data record: where it goes
};

// --dry-run: the flash on a simulated full-speed device, in its time.
struct Estimate {
    double seconds = 0;
    double eraseSeconds = 0;
    double recordSeconds = 0;  // from the first record sent to the last record's reply
    std::uint64_t dataBytes = 0;
    double wireLimit = 0;  // bytes per second
};

// A device that answers as the bootloader.
struct DeviceEntry {
    std::string path;  // the system's path to it, whole
    std::string port;  // where it is plugged in, when the system tells; else empty
    std::uint16_t release = 0;  // the release number in its USB descriptor
    // `status` of several: the version each gave, or why it gave none.
    std::optional<BootVersion> version;
    std::string problem;
};

// How far a run got: what its report can tell.
struct Reached {
    bool started = false;   // the command line was good: not a usage error
    bool searched = false;  // the devices were looked for
    bool fileRead = false;  // flash: the file was read and checked
    bool planned = false;   // flash: the file was good and its records planned
    bool opened = false;    // a device was opened for the command
};

// One command as the simulated device logged it (--simulate).
using DeviceCommand = sim::CommandRecord;

// Everything a run found out, for the final summary or JSON object.
struct Report {
    std::string command;  // empty when the command line named none
    int exitCode = 0;
    std::string error;              // why the run failed, one sentence
    std::string cause;              // why, as one word of docs/json.md (causeOf when not set)
    std::vector<std::string> hints;  // what the user can do about it
    bool simulated = false;
    Reached reached;

    std::vector<DeviceEntry> devices;
    std::optional<DeviceEntry> opened;  // the device the command went to
    std::uint32_t inaccessible = 0;
    std::optional<BootVersion> version;

    std::string file;
    std::optional<std::uint32_t> base;  // --base: the file is a raw image
    std::vector<HexError> fileErrors;  // the first ones, in line order
    std::size_t fileErrorCount = 0;    // all of them
    std::size_t fileRecords = 0;
    std::size_t plannedRecords = 0;
    std::size_t addressRecordsAdded = 0;
    std::vector<Split> splits;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> runs;  // address, length
    std::uint64_t imageBytes = 0;
    std::uint32_t imageCrc = 0;
    std::string sha256;  // of the file's bytes as read, in hex; empty when the system computed none
    bool packed = false;
    bool dryRun = false;
    std::vector<std::string> plannedTexts;  // --dry-run: the records as they would go out
    std::optional<Estimate> estimate;

    bool erased = false;
    bool flashed = false;
    bool ran = false;
    std::size_t acknowledged = 0;
    std::uint64_t bytesSent = 0;
    std::size_t roundTrips = 0;
    std::size_t requests = 0;
    double seconds = 0;
    std::optional<RecordRef> failedRecord;
    std::optional<RecordRef> lastAcknowledged;
    std::uint32_t window = 1;  // requests in flight at most
    // Sent since the last drain, fate unknown: first and last.
    std::optional<std::pair<RecordRef, RecordRef>> uncertain;
    std::size_t blankRecordsSkipped = 0;  // --skip-blank: records left out
    std::uint64_t blankBytesSkipped = 0;
    std::optional<bool> simulatedFlashMatches;  // --simulate: the device holds exactly the image
    std::optional<std::vector<DeviceCommand>> deviceLog;  // --sim-log: the simulated device's commands
    std::vector<std::string> notes;  // what else was done (a file written), after the summary
};

// A message as --json gives it: each line that "vellix: " starts on
// standard error (and each note of the result, from Report::notes).
struct Message {
    std::string level;  // "error", "warning", "hint", "notice", "note"
    std::string text;
    std::string file;   // a line of the HEX file it is about: the file's name,
    std::uint32_t line = 0;  // and the line's number; else empty and 0
};

class Console {
public:
    Console(bool json, bool quiet, bool verbose, std::FILE* out = stdout, std::FILE* err = stderr);
    bool json() const { return json_; }
    bool verbose() const { return verbose_; }
    std::FILE* out() const { return out_; }
    std::FILE* err() const { return err_; }
    // A line for people; nothing with --json or --quiet, nor once standard
    // output has gone away.
    void info(const std::string& line);
    // A line of the final result: on standard output, or on standard error
    // once standard output has gone away; nothing with --json or --quiet.
    void result(const std::string& line);
    // Messages on standard error, each starting "vellix: " and kept for the
    // JSON object. Errors, warnings and hints are always shown; a notice of
    // what is going on (waiting for a device) not with --quiet. They may come
    // from another thread than the run's.
    void error(const std::string& text);
    void warning(const std::string& text);
    void hint(const std::string& text);
    void notice(const std::string& text);
    void fileError(const std::string& file, std::uint32_t line, const std::string& reason);
    std::vector<Message> messages() const;
    // The progress bar on standard error, if one is drawn: a message wipes it
    // first. Drawing it takes lineLock().
    void setBar(Progress* bar);
    std::mutex& lineLock() const { return mutex_; }
    // Text on standard output as it is (the JSON object). False when it could
    // not be written, and then nothing more goes there.
    bool output(const std::string& text);
    // Standard output failed (its reader went away, a full disk): said once
    // on standard error; the run goes on without it.
    void lostOutput(int error);
    bool outputLost() const { return lost_; }
    ProgressStyle progressStyle() const;

private:
    void say(Message m, const std::string& line);

    bool json_, quiet_, verbose_;
    std::FILE* out_;
    std::FILE* err_;
    bool lost_ = false;
    mutable std::mutex mutex_;  // messages_ and the lines on standard error
    std::vector<Message> messages_;
    Progress* bar_ = nullptr;
};

// Frame traces (--verbose) and the progress bar while records go out.
class ConsoleObserver : public flash::FlashObserver {
public:
    ConsoleObserver(Console& console, const flash::Clock& clock);
    void startProgress(const std::vector<HexRecord>* records, std::uint64_t totalBytes);
    void endProgress();
    // From now on, a reply slow to come is said as a notice (see ReplyWatch).
    void watchReplies(std::uint32_t eraseLimitMs, std::uint32_t replyLimitMs);
    // The command ended: no reply is awaited any more.
    void settle();
    void frame(flash::Direction direction, const std::uint8_t* bytes, std::size_t n) override;
    void recordAcknowledged(std::size_t index, const flash::Progress& progress) override;

private:
    void update();

    Console& console_;
    const flash::Clock& clock_;
    const std::vector<HexRecord>* records_ = nullptr;
    std::optional<Progress> progress_;
    std::uint64_t done_ = 0;
    std::optional<ReplyWatch> watch_;
};

// The summary lines, or the JSON object.
void printReport(Console& console, const Report& report);

// Boards of a production line (`flash --all`, `station`).
struct BoardResult;
struct BatchTally {
    std::size_t boards = 0, passed = 0, failed = 0, stopped = 0;
};
BatchTally tallyOf(const std::vector<BoardResult>& boards);
// "PASS 1-3  board 4  40/40 records  0.52 s", and for a board that failed, why.
std::string boardLine(const BoardResult& board);
std::string tallyLine(const BatchTally& tally);
// One line of a station's --log: a JSON object and its newline.
std::string boardLogLine(const BoardResult& board, const std::string& file, std::uint32_t imageCrc, const std::string& sha256,
                         const std::string& timeUtc);
// The boards' table (with `table`) and tally, each failure's reason and
// hints on standard error; or the JSON object with the file's report and
// every board's.
void printBatchReport(Console& console, const Report& whole, const std::vector<BoardResult>& boards, bool table);
// The device's command log as a JSON array, for --sim-log.
std::string deviceLogJson(const std::vector<DeviceCommand>& log);

// --help (`help` its text) or --version (`help` empty) under --json: the
// fields of every run, and the help's text.
std::string printedJson(const std::string& command, const std::string& help);

// A failed run's cause: the one set, else what its exit code tells.
std::string causeOf(const Report& report);

using flash::hexBytes;
// A count with its thousands grouped: 54,000.
std::string grouped(double value);
// "N B/s (P % of the wire limit)"
std::string rateOfWire(double bytesPerSecond, double wireLimit);
std::string versionText(const BootVersion& v);

}  // namespace vellix::cli
