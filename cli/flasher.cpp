// vellix: the command-line flasher. Argument parsing, and the one place
// where what happened becomes an exit code and a message.
#include "cli/flasher.h"

#include <fmt/format.h>

#include <csignal>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/line_log.h"
#include "cli/line_run.h"
#include "cli/numbers.h"
#include "cli/output.h"
#include "cli/output_file.h"
#include "cli/process.h"
#include "cli/sim_setup.h"
#include "cli/text.h"
#include "cli/verdict.h"
#include "digest/sha256.h"
#include "flash/file_kind.h"
#include "flash/hex_file.h"
#include "flash/image.h"
#include "flash/input_file.h"
#include "flash/send_plan.h"
#include "flash/session.h"
#include "host/system.h"

namespace vellix::cli {
namespace {

// A vector's memory let go, not only its elements.
template <class T>
void letGo(std::vector<T>& v) {
    std::vector<T>().swap(v);
}

using flash::BlankSkip;
using flash::Clock;
using flash::FileKind;
using flash::FlashOptions;
using flash::FlashReport;
using flash::HexFile;
using flash::OpenResult;
using flash::OpenStatus;
using flash::ParseResult;
using flash::SendPlan;
using flash::Session;
using flash::SessionLimits;
using flash::StepExchange;
using flash::StepKind;
using flash::StopReason;
using flash::realClock;
using flash::toUtf8;

// A device as a line for people: its path, and its port where known.
std::string deviceLine(const DeviceEntry& d) { return d.port.empty() ? d.path : d.path + "  (port " + d.port + ")"; }

// Seconds fit the link's 32-bit millisecond limits; a day is more than any wait needs.
constexpr double kMaxSeconds = 86400;
constexpr std::uint64_t kMaxMs = 86'400'000;
constexpr std::uint64_t kMaxFrameUs = 1'000'000;  // the simulated device's frame and word times
constexpr std::uint64_t kMaxWindow = 16;  // requests in flight: a device holds one, a host a few
constexpr std::uint64_t kMaxCount = 0xFFFFFFFF;  // records are counted in 32 bits
constexpr std::uint64_t kMaxInputBytes = flash::kMaxHexFileBytes;
// A raw image is held as HEX text too, some three times its size.
constexpr std::uint64_t kMaxBinaryInputBytes = 64ull << 20;

std::string tooLargeText(const std::string& name, std::uint64_t limit, bool binary) {
    return fmt::format("{} is larger than {} MiB, more than any device's flash{}; nothing was sent", name, limit >> 20,
                       binary ? "" : " as HEX text");
}

// The whole file: a regular file of at most `limit` bytes.
std::optional<std::string> readFile(const std::string& path, std::uint64_t limit, bool binary, std::string& error,
                                    flash::FileIdentity& identity) {
    flash::FileRead r = flash::readRegularFile(fsPath(path), limit);  // a wide name on Windows
    identity = r.identity;
    switch (r.problem) {
        case flash::FileProblem::None: return std::move(r.text);
        case flash::FileProblem::CannotOpen:
            error = "cannot open " + path + (r.reason.empty() ? "" : ": " + r.reason);
            break;
        case flash::FileProblem::Directory: error = path + " is a directory, not an Intel HEX file"; break;
        case flash::FileProblem::NotRegular:
            error = path + " is not a regular file (a device, pipe or socket): give a file, or - and the data on "
                           "standard input";
            break;
        case flash::FileProblem::TooLarge: error = tooLargeText(path, limit, binary); break;
        case flash::FileProblem::CannotRead: error = "cannot read " + path; break;
    }
    return std::nullopt;
}

// All of standard input (`flash -`), up to `limit` bytes, as bytes. A stop
// request ends the read at once: `code` is then the stop's.
std::optional<std::string> readStandardInput(std::FILE* in, std::uint64_t limit, bool binary, std::string& error,
                                             int& code) {
    setBinaryMode(in);
    std::string text;
    std::vector<char> piece(1 << 16);
    const InterruptibleRead interruptible;
    for (;;) {
        if (stopRequested().load()) break;
        const std::size_t got = std::fread(piece.data(), 1, piece.size(), in);
        if (text.size() + got > limit) {
            error = tooLargeText("standard input", limit, binary);
            return std::nullopt;
        }
        text.append(piece.data(), got);
        if (got < piece.size()) break;
    }
    if (stopRequested().load()) {
        error = stoppedBy() + " while standard input was read; nothing was sent";
        code = stoppedExit();
        return std::nullopt;
    }
    if (std::ferror(in)) {
        error = "cannot read standard input";
        return std::nullopt;
    }
    return text;
}

bool endsWithBin(const std::string& name) {
    if (name.size() < 4) return false;
    std::string tail = name.substr(name.size() - 4);
    for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return tail == ".bin";
}

std::optional<std::vector<std::uint8_t>> parseVersion(const std::string& text) {
    std::vector<std::uint8_t> out;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, '.')) {
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos) return {};
        const int v = std::stoi(part);
        if (v > 255) return {};
        out.push_back(static_cast<std::uint8_t>(v));
    }
    if (out.size() != 2 && out.size() != 3) return {};
    return out;
}

class Flasher {
public:
    Flasher(const ParsedCommandLine& line, const FlasherHooks& hooks)
        : line_(line), a_(line.args), hooks_(hooks), console_(a_.json, a_.quiet, a_.verbose, hooks.out, hooks.err) {}

    int main() {
        report_.command = a_.command;
        report_.simulated = a_.simulate;
        int code = kExitUsage;
        if (line_.outcome == ParsedCommandLine::Outcome::Refused) {
            report_.error = line_.error;
            report_.hints = line_.hints;
        } else {
            code = run();
        }
        report_.exitCode = code;
        // Every failure says what to do next.
        if (code != kExitOk && report_.hints.empty())
            report_.hints.push_back("`vellix --help` says what each exit code means");
        // The simulated device's log, when asked for.
        if (sim_ && sim_->device() != nullptr && !a_.simLog.empty()) report_.deviceLog = sim_->deviceLog();
        if (!report_.error.empty()) console_.error(report_.error);
        for (const std::string& hint : report_.hints) console_.hint(hint);
        if (lineRun_)
            printLineReport(console_, report_, boards_, a_.all);
        else
            printReport(console_, report_);
        return code;
    }

private:
    int usage(const std::string& message) {
        report_.error = message;
        report_.hints.push_back(fmt::format("see `vellix {}--help`", a_.command.empty() ? "" : a_.command + " "));
        return kExitUsage;
    }

    int outputProblem(const std::string& message) {
        report_.cause = "output";
        return usage(message);
    }

    // A number given for an option, or nothing when it was not given. False,
    // with the reason reported, when it is not a whole number in [min, max].
    bool whole(const char* name, const std::string& text, std::uint64_t min, std::uint64_t max,
               std::optional<std::uint64_t>& out) {
        if (text.empty()) return true;
        out = parseWhole(text, min, max);
        if (!out) report_.error = fmt::format("{} takes a whole number from {} to {}, not {}", name, min, max, text);
        return out.has_value();
    }

    bool seconds(const char* name, const std::string& text, double& out) {
        if (text.empty()) return true;
        const auto v = parseSeconds(text, kMaxSeconds);
        if (!v) report_.error = fmt::format("{} takes seconds from 0 to {:g}, e.g. 2.5, not {}", name, kMaxSeconds, text);
        out = v.value_or(0);
        return v.has_value();
    }

    int run() {
        const bool line = a_.all || a_.command == "station";
        if (line && !a_.dryRun) {
            const char* what = a_.all ? "--all" : "station";
            if (a_.first || !a_.device.empty())
                return usage(fmt::format("--first and --device pick one device: not with {}", what));
            if (!a_.simLog.empty()) return usage(fmt::format("--sim-log writes one device's log: not with {}", what));
            if (!a_.imageOut.empty() && a_.imageOut.find("{board}") == std::string::npos)
                return usage(fmt::format("--image-out with {} takes a name with {{board}} in it, e.g. flash-{{board}}.hex, "
                                         "for a file per board", what));
            if (!a_.wait.empty() && !a_.all) return usage("station waits for boards by itself: --wait is for one device");
            if (a_.file == "-") return usage(fmt::format("{} reads FILE once for every board: give a file, not -", what));
        }
        std::optional<std::uint64_t> count, interruptAtMs;
        if (!whole("--count", a_.count, 1, kMaxCount, count) ||
            !whole("--sim-interrupt-at", a_.simInterruptAtMs, 0, kMaxMs, interruptAtMs))
            return kExitUsage;
        count_ = count;
        // Every number, within its range, before anything else happens.
        double eraseSeconds = 0;
        if (!seconds("--wait", a_.wait, waitSeconds_) || !seconds(a_.eraseTimeoutName.c_str(), a_.eraseTimeout, eraseSeconds))
            return kExitUsage;
        if (!a_.eraseTimeout.empty()) {
            // No time at all would fail every erase.
            if (eraseSeconds < 0.001)
                return usage(fmt::format("{} takes seconds above 0, at most {:g}, e.g. 90, not {}", a_.eraseTimeoutName,
                                         kMaxSeconds, a_.eraseTimeout));
            limits_.eraseTimeoutMs = static_cast<std::uint32_t>(eraseSeconds * 1000);
        }
        // Output files are regular files: anything else is refused before
        // the device is touched (a FIFO would block the run at its end).
        if (!a_.imageOut.empty() && !line) imageOut_.emplace(a_.imageOut);
        if (!a_.simLog.empty()) simLog_.emplace(a_.simLog);
        for (const auto* f : {&imageOut_, &simLog_})
            if (*f)
                if (const std::string e = (*f)->check(); !e.empty())
                    return outputProblem(fmt::format("{}: {}; nothing was sent", f == &imageOut_ ? "--image-out" : "--sim-log", e));
        if (!a_.id.empty()) {
            const auto id = parseDeviceId(a_.id);
            if (!id) return usage("--id takes VID:PID, each in hexadecimal, e.g. 04D8:003C, not " + a_.id);
            id_ = *id;
        }
        std::optional<MemoryMap> map;
        if (!a_.map.empty()) {
            map = parseMemoryMap(a_.map);
            if (!map)
                return usage("--map takes BASE:SIZE, e.g. 0x1D000000:512K (SIZE in bytes, K, M or G), within 32-bit "
                             "addresses, not " + a_.map);
        }
        if (!a_.sha256.empty()) {
            expectedSha256_ = digest::parseSha256(a_.sha256);
            if (!expectedSha256_)
                return usage(fmt::format("--sha256 takes the 64 hex digits that sha256sum prints for the file, not {}",
                                         a_.sha256.size() <= 80 ? a_.sha256
                                                                : fmt::format("a text of {} characters", a_.sha256.size())));
        }
        if (!a_.base.empty()) {
            const auto base = parseWhole(a_.base, 0, 0xFFFFFFFF);
            if (!base)
                return usage("--base takes the address of the image's first byte, within 32 bits, e.g. 0x1D000000, "
                             "not " + a_.base);
            base_ = static_cast<std::uint32_t>(*base);
        }
        std::optional<std::uint64_t> devices, appearMs, silentAfter, refuseRecord, unplugAfter, interruptAfter, eraseMs,
            replyMs, programUs, frameUs, window;
        if (!whole("--sim-devices", a_.simDevices, 0, kMaxSimulatedDevices, devices) ||
            !whole("--sim-appear-after", a_.simAppearMs, 0, kMaxMs, appearMs) ||
            !whole("--sim-silent-after", a_.simSilentAfter, 0, kMaxCount, silentAfter) ||
            !whole("--sim-refuse-record", a_.simRefuseRecord, 1, kMaxCount, refuseRecord) ||
            !whole("--sim-unplug-after", a_.simUnplugAfter, 1, kMaxCount, unplugAfter) ||
            !whole("--sim-interrupt-after", a_.simInterruptAfter, 1, kMaxCount, interruptAfter) ||
            !whole("--sim-erase-ms", a_.simEraseMs, 0, kMaxMs, eraseMs) ||
            !whole("--sim-reply-ms", a_.simReplyMs, 0, kMaxMs, replyMs) ||
            !whole("--sim-program-us", a_.simProgramUs, 0, kMaxFrameUs, programUs) ||
            !whole("--sim-frame-us", a_.simFrameUs, 1, kMaxFrameUs, frameUs) ||
            !whole("--window", a_.window, 1, kMaxWindow, window))
            return kExitUsage;
        if (a_.simulate && map && map->size > kMaxSimulatedFlash)
            return usage(fmt::format("--map {}: a simulated device holds at most {} MiB of flash", a_.map,
                                     kMaxSimulatedFlash >> 20));
        if (a_.simulate && devices &&
            *devices * (map ? map->size : defaultSimulatedMap().size) > kMaxSimulatedFlashInAll)
            return usage(fmt::format("--sim-devices {}: the simulated devices would hold more than {} MiB of flash in "
                                     "all; give fewer, or a smaller --map",
                                     *devices, kMaxSimulatedFlashInAll >> 20));

        SimOptions simOptions;
        if (a_.simulate) {
            simOptions.map = map;
            if (!a_.simVersion.empty()) {
                const auto v = parseVersion(a_.simVersion);
                if (!v) return usage("--sim-version takes two or three numbers 0..255, e.g. 1.2 or 3.1.4");
                simOptions.version = *v;
            }
            if (!map) map = defaultSimulatedMap();
            if (devices) simOptions.devices = static_cast<std::uint32_t>(*devices);
            simOptions.id = id_;
            if (!a_.simId.empty()) {
                const auto id = parseDeviceId(a_.simId);
                if (!id) return usage("--sim-id takes VID:PID, each in hexadecimal, e.g. 04D8:003C, not " + a_.simId);
                simOptions.id = *id;
            }
            simOptions.appearAfterMs = appearMs.value_or(0);
            simOptions.inaccessible = a_.simInaccessible;
            simOptions.realtime = a_.simRealtime;
            simOptions.wholeLog = !a_.simLog.empty();
            const auto count = [](const std::optional<std::uint64_t>& v) {
                return v ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v)) : std::nullopt;
            };
            simOptions.silentAfter = count(silentAfter);
            simOptions.refuseRecord = count(refuseRecord);
            simOptions.unplugAfter = count(unplugAfter);
            simOptions.interruptAfter = count(interruptAfter);
            simOptions.interruptAtMs = interruptAtMs;
            for (const std::string& text : a_.simBoards) {
                std::string error;
                const auto board = parseSimBoard(text, error);
                if (!board) return usage(error);
                if (!devices && board->first > simOptions.devices) simOptions.devices = board->first;
                if (board->first > simOptions.devices)
                    return usage(fmt::format("--sim-board {}: there are only {} simulated devices", text, simOptions.devices));
                if (simOptions.boards.size() < board->first) simOptions.boards.resize(board->first);
                simOptions.boards[board->first - 1] = board->second;
            }
        }
        window_ = static_cast<std::uint32_t>(window.value_or(1));
        report_.window = window_;
        // Only what the erase covers is known to be blank afterwards.
        if (a_.skipBlank && a_.map.empty())
            return usage("--skip-blank needs --map: only the device's memory is known to be blank after the erase");
        if (a_.skipBlank && a_.noErase)
            return usage("--skip-blank needs the erase: without it the flash is not known to be blank");
        // The device's timing: what --simulate keeps, and what a dry run estimates with.
        if (eraseMs) timing_.eraseUs = *eraseMs * 1000;
        if (replyMs) timing_.commandUs = *replyMs * 1000;
        if (programUs) timing_.programUsPer4Bytes = *programUs;
        if (frameUs) timing_.frameUs = *frameUs;
        timing_.flowControl = !a_.simDropWhileBusy;
        simOptions.usb = timing_;
        simOptions_ = simOptions;

        // The simulated device is there from the start, so that its log shows
        // that an invalid file or a dry run sends it nothing.
        const Backend* ops = hooks_.platform != nullptr ? hooks_.platform : &host::systemBackend();
        if (a_.simulate) {
            sim_ = std::make_unique<SimulatedSystem>(simOptions);
            ops = &sim_->ops();
            clock_ = sim_->clock();
        }
        // A simulated device that keeps no real time passes its waits at once.
        if (!a_.simulate || a_.simRealtime) ops = &stoppableWaits(*ops);

        report_.reached.started = true;
        // The file is read and checked in full before any device is looked at;
        // neither an invalid file nor a dry run creates or changes the image file.
        if ((a_.command == "flash" || a_.command == "station") && !loadFile(map ? &*map : nullptr))
            return a_.simulate ? writeSimulationFiles(report_.exitCode, false) : report_.exitCode;
        if (a_.dryRun) {
            const int code = dryRun(map);
            return a_.simulate ? writeSimulationFiles(code, false) : code;
        }
        // Their temporary files now, so that a folder that takes no file
        // is found before the flash rather than after it.
        for (auto* f : {&imageOut_, &simLog_})
            if (*f)
                if (const std::string e = (*f)->open(); !e.empty())
                    return outputProblem(fmt::format("{}: {}; nothing was sent", f == &imageOut_ ? "--image-out" : "--sim-log", e));

        if (line) return lineRun(ops);
        observer_.emplace(console_, clock_);
        // Only real time can be slow: the simulated device's, unless paced, passes at once.
        if (!a_.quiet && (!a_.simulate || a_.simRealtime))
            observer_->watchReplies(limits_.eraseTimeoutMs, limits_.readTimeoutMs);
        Session session(*ops, limits_, clock_, &*observer_, &stopRequested());
        session.setDeviceId(id_);

        int code = a_.command == "list"     ? list(session)
                   : a_.command == "status" ? status(session)
                                            : withDevice(session);
        observer_->settle();
        if (a_.simulate) code = writeSimulationFiles(code, opened_);
        return code;
    }

    bool raw() const { return base_.has_value(); }

    // flash --all, station: the boards' own verdicts, and the run's.
    int lineRun(const Backend* ops) {
        LineSetup s;
        s.ops = ops;
        s.limits = limits_;
        s.clock = clock_;
        s.sim = sim_.get();
        s.records = &records_;
        s.image = &file_.image;
        s.plannedBytes = plannedBytes_;
        s.options = FlashOptions{!a_.noErase, a_.run, window_};
        s.file = fileName_;
        s.imageCrc = report_.imageCrc;
        s.sha256 = report_.sha256;
        s.waitMs = waitMs();
        s.count = count_;
        s.stop = &stopRequested();
        s.id = id_;
        s.wording = wording();
        s.raw = raw();
        LineLog log;
        if (!a_.log.empty()) {
            if (const std::string e = log.open(a_.log); !e.empty()) return outputProblem("--log: " + e + "; nothing was sent");
            if (isInput(log.identity())) return outputProblem(isInputText("--log", a_.log) + "; nothing was sent");
            s.log = &log;
        }
        // Why each image file that is missing is: a board's own hints show
        // only when the board failed.
        std::vector<std::string> imagesLost;
        if (!a_.imageOut.empty() && sim_)
            s.finished = [&](BoardResult& b) {
                // As for one device: once it was opened, whatever it holds.
                if (!b.simulatedBoard || !b.report.reached.opened) return;
                std::string name = a_.imageOut;
                name.replace(name.find("{board}"), 7, std::to_string(b.number));
                std::string e;
                if (isInput(flash::identityOf(fsPath(name)))) {
                    e = isInputText("--image-out", name) + "; it was not written";
                } else {
                    OutputFile out(name);
                    const auto image = sim_->programmedImage(*b.simulatedBoard);
                    const std::optional<std::string> bytes =
                        isBinaryName(name) ? flash::toBinary(image)
                                           : std::optional(toIntelHex(image, sim_->startRecord(*b.simulatedBoard)));
                    e = out.check();
                    if (e.empty()) e = bytes ? out.open() : "not enough memory for the simulated flash";
                    if (e.empty()) e = out.commit(*bytes);
                    if (e.empty()) return;
                    e = fmt::format("--image-out {}: {}", name, e);
                }
                b.report.hints.push_back(e);
                imagesLost.push_back(fmt::format("board {}: {}", b.number, e));
            };
        lineRun_ = true;
        int code = a_.all ? flashAll(s, console_, report_, boards_) : runStation(s, console_, report_, boards_);
        if (!imagesLost.empty()) {
            for (std::string& e : imagesLost) report_.hints.push_back(std::move(e));
            code = mostSerious(code, kExitUsage);
            if (report_.cause.empty()) report_.cause = "output";
        }
        if (code != kExitOk && report_.error.empty()) judgeBoards(code);
        return code;
    }

    // The run's verdict when boards failed: how many, and the cause of the
    // board whose code is the run's. Each board's own words are its own.
    void judgeBoards(int code) {
        const LineTally t = tallyOf(boards_);
        const std::size_t failed = t.failed + t.stopped;
        const BoardResult* worst = nullptr;
        for (const BoardResult& b : boards_)
            if (worst == nullptr && b.report.exitCode == code) worst = &b;
        if (failed == 0) {
            // Every board passed: what failed was a file of theirs.
            report_.error = "an image file of a board could not be written";
            return;
        }
        report_.error = fmt::format("{} of the {} board{} {} not flashed", failed, t.boards, t.boards == 1 ? "" : "s",
                                    failed == 1 ? "was" : "were");
        if (worst != nullptr) {
            report_.error += fmt::format(": board {} ({}) {}", worst->number, placeOf(*worst), endingWord(worst->ending));
            if (report_.cause.empty()) report_.cause = causeOf(worst->report);
        }
        report_.hints.push_back(fmt::format("flash {} again; what went wrong and what to do is said for each board",
                                            failed == 1 ? "that board" : "those boards"));
    }

    bool isInput(const flash::FileIdentity& output) const { return input_.sameAs(output); }

    std::string isInputText(const char* option, const std::string& output) const {
        return fmt::format("{} {} is {} itself, the file to flash: writing there would spoil it; give {} another file",
                           option, output, fileName_, option);
    }

    // Records the file's digest; false, with the run refused, when --sha256
    // names another (whatever else the check found: this is not the file).
    bool approved(const std::optional<digest::Sha256>& digest) {
        if (digest) report_.sha256 = digest::sha256Text(*digest);
        if (!expectedSha256_ || (digest && *digest == *expectedSha256_)) return true;
        report_.hints.clear();
        if (!digest) {
            refuseFile(fmt::format("the system computed no SHA-256 of {}, so --sha256 cannot be checked; nothing was sent",
                                   fileName_));
            report_.cause = "system";
            return false;
        }
        refuseFile(fmt::format("{} is not the approved file: its SHA-256 is {}, --sha256 gives {}; nothing was sent",
                               fileName_, report_.sha256, digest::sha256Text(*expectedSha256_)));
        report_.hints.push_back("check that this is the file that was approved, and that --sha256 is its digest as "
                                "sha256sum prints it");
        report_.cause = "sha256_mismatch";
        return false;
    }

    bool refuseFile(std::string error, int code = kExitUsage) {
        report_.error = std::move(error);
        report_.cause = code == kExitUsage ? "file" : code >= kExitSignalBase ? "stopped" : "no_memory";
        report_.exitCode = code;
        return false;
    }

    // Why the text is not read as Intel HEX (empty: it is).
    std::string notIntelHex(const std::string& text) const {
        const FileKind kind = flash::sniffFileKind(text);
        if (endsWithBin(a_.file) && kind != FileKind::Elf && (text.empty() || text[0] != ':'))
            return fmt::format("{} is named as a raw binary image (*.bin): give --base ADDRESS, the address its first "
                               "byte goes to",
                               fileName_);
        if (kind == FileKind::MaybeIntelHex) return {};
        return fileName_ + ": " + flash::notIntelHexReason(kind, fileName_);
    }

    // A raw image as the HEX text the rest of the flash works from; false,
    // with the reason reported, when it cannot go where --base puts it.
    bool rawImageAsHex(const std::string& bytes, const MemoryMap* map, std::string& hex) {
        if (bytes.empty()) return refuseFile(fileName_ + " is empty; nothing to flash");
        if (const FileKind kind = flash::sniffFileKind(bytes); kind == FileKind::Elf)
            return refuseFile(fileName_ + ": " + flash::notIntelHexReason(kind, fileName_));
        if (bytes[0] == ':' && flash::parseHexFile(bytes, nullptr).ok())
            return refuseFile(fmt::format("{} is an Intel HEX file, which holds its own addresses: leave out --base",
                                          fileName_));
        const std::uint64_t end = std::uint64_t{*base_} + bytes.size();
        if (end > (1ull << 32))
            return refuseFile(fmt::format("{}: its {} bytes from --base {:#010x} run past the 32-bit address space; "
                                          "nothing was sent",
                                          fileName_, bytes.size(), *base_));
        if (map != nullptr && !map->holds(*base_, bytes.size()))
            return refuseFile(fmt::format("{}: its {} bytes at {:#010x}..{:#010x} lie outside the device's memory "
                                          "{:#010x}..{:#010x}; nothing was sent",
                                          fileName_, bytes.size(), *base_, end - 1, map->base,
                                          std::uint64_t{map->base} + map->size - 1));
        ImageRun run{*base_, std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
        hex = flash::toIntelHex({std::move(run)});
        if (hex.empty())
            return refuseFile(fmt::format("not enough memory to check {}; nothing was sent", fileName_), kExitTransfer);
        return true;
    }

    bool loadFile(const MemoryMap* map) {
        report_.file = a_.file;
        report_.base = base_;
        fileName_ = a_.file == "-" ? "<stdin>" : a_.file;
        ParseResult parsed;
        {
            std::string error;
            int code = kExitUsage;
            const std::uint64_t limit = raw() ? kMaxBinaryInputBytes : kMaxInputBytes;
            std::FILE* in = hooks_.in != nullptr ? hooks_.in : stdin;
            auto text = a_.file == "-" ? readStandardInput(in, limit, raw(), error, code)
                                       : readFile(a_.file, limit, raw(), error, input_);
            if (a_.file == "-") {
                const flash::DescriptorFacts facts = flash::describeDescriptor(fileNumber(in));
                if (facts.regular) input_ = facts.identity;
            }
            // An output in the input's place would destroy it, even one that
            // could not be read whole; nothing of it is written.
            for (auto* f : {&imageOut_, &simLog_})
                if (*f && isInput(flash::identityOf(fsPath((*f)->path())))) {
                    const std::string e = isInputText(f == &imageOut_ ? "--image-out" : "--sim-log", (*f)->path());
                    imageOut_.reset();
                    simLog_.reset();
                    if (!text) report_.hints.push_back(error);
                    refuseFile(e + "; nothing was sent");
                    report_.cause = "output";
                    return false;
                }
            if (!text) {
                if (report_.hints.empty() && code == kExitUsage)
                    report_.hints.push_back(a_.file == "-" ? "give the file's data on standard input, or its name"
                                                           : "check the file's name, and that this user may read it");
                return refuseFile(error, code);
            }
            report_.reached.fileRead = true;
            // The digest is of the bytes as read, hashed while they are checked.
            bool refused = false;
            std::string hex;
            const auto digest = digest::sha256Beside(*text, [&] {
                if (raw()) {
                    refused = !rawImageAsHex(*text, map, hex);
                    if (!refused) parsed = parseHexFile(hex, map);
                } else if (const std::string why = notIntelHex(*text); !why.empty()) {
                    refused = !refuseFile(why);
                } else {
                    parsed = parseHexFile(*text, map);
                }
            });
            if (!approved(digest) || refused) return false;
        }  // the text goes once checked: the plan is made from the file
        if (parsed.outOfMemory)
            return refuseFile(fmt::format("not enough memory to check {}; nothing was sent", fileName_), kExitTransfer);
        if (!parsed.ok()) {
            report_.fileErrors = parsed.errors;
            report_.fileErrorCount = parsed.errorCount;
            for (const HexError& e : parsed.errors) console_.fileError(fileName_, e.line, e.reason);
            if (parsed.errorCount > parsed.errors.size())
                console_.fileError(fileName_, 0, fmt::format("... and {} more", parsed.errorCount - parsed.errors.size()));
            if (parsed.pastWindowEnd) {
                report_.hints.push_back(flash::pastWindowEndHint(a_.file == "-" ? "FILE" : a_.file));
            }
            if (parsed.mixedBases) {
                const std::string name = a_.file == "-" ? "FILE" : a_.file;
                report_.hints.push_back(fmt::format(
                    "if the two bases are meant to add up, objcopy -I ihex -O ihex {0} fixed.hex rewrites the file "
                    "with one kind of address record; if the last one is meant to replace the other, python3 -c "
                    "\"import sys, intelhex; intelhex.IntelHex(sys.argv[1]).write_hex_file('fixed.hex')\" {0} does",
                    name));
            }
            if (report_.hints.empty())
                report_.hints.push_back("each error is named with its line above: have the tool that made the file "
                                        "write it again, or mend those lines");
            return refuseFile(fmt::format("{} is not a valid Intel HEX file for this device ({} error{}); nothing was sent",
                                          fileName_, parsed.errorCount, parsed.errorCount == 1 ? "" : "s"));
        }
        // Flashing it would only erase the device, which `erase` says outright.
        if (parsed.file.image.empty()) {
            report_.fileRecords = parsed.file.records.size();
            report_.error = flash::noDataReason(fileName_);
            report_.cause = "file";
            report_.hints.push_back(flash::noDataHint());
            report_.exitCode = kExitUsage;
            return false;
        }
        file_ = std::move(parsed.file);
        report_.reached.planned = true;
        report_.fileRecords = file_.records.size();
        // A plan as in the file needs no address index: it goes before the
        // plan is made, and so that a file of many tiny records is never held
        // three times, the records' own copies go once it is made. The image
        // stays, for the output files and the estimate.
        if (!a_.pack) letGo(file_.pieces);
        SendPlan plan = a_.pack ? planPackedRecords(file_) : planFileRecords(file_);
        if (plan.outOfMemory) {
            report_.error = fmt::format("not enough memory to plan the records of {}; nothing was sent", fileName_);
            report_.exitCode = kExitTransfer;
            return false;
        }
        std::optional<BlankSkip> skipped;
        if (a_.skipBlank && map != nullptr) skipped = skipBlankRecords(plan, *map);
        records_ = std::move(plan.records);
        plannedBytes_ = 0;
        for (const HexRecord& r : records_) plannedBytes_ += imageBytes(r);
        report_.plannedRecords = records_.size();
        report_.addressRecordsAdded = plan.addressRecordsAdded;
        report_.splits = plan.splits;
        report_.packed = a_.pack;
        report_.imageBytes = file_.dataBytes;
        report_.imageCrc = imageCrc32(file_.image);
        for (const ImageRun& run : file_.image) report_.runs.emplace_back(run.address, run.bytes.size());

        std::string where;
        if (!file_.image.empty())
            where = fmt::format(" at {:#010x}..{:#010x}", file_.image.front().address,
                                file_.image.back().address + file_.image.back().bytes.size() - 1);
        console_.info(fmt::format("{}: {} records, {} data bytes in {} run{}{}", fileName_, report_.fileRecords,
                                  file_.dataBytes, file_.image.size(), file_.image.size() == 1 ? "" : "s", where));
        if (a_.pack)
            console_.info(fmt::format("packed into {} records ({} as in the file)", records_.size(),
                                      planFileRecords(file_).records.size()));
        letGo(file_.records);
        letGo(file_.bytes);
        letGo(file_.pieces);
        if (skipped) {
            report_.blankRecordsSkipped = skipped->dataRecords + skipped->addressRecords;
            report_.blankBytesSkipped = skipped->bytes;
            console_.info(fmt::format("--skip-blank: {} records left out, {} bytes of 0xFF that the erase leaves ({} "
                                      "records to send)",
                                      report_.blankRecordsSkipped, skipped->bytes, records_.size()));
        }
        for (const Split& s : plan.splits)
            console_.info(fmt::format("{}:{}: record sent as {} parts ({})", fileName_, s.line, s.parts,
                                      s.tooLong && s.crossesWindow ? "too long for one frame, crosses 64 KiB"
                                      : s.tooLong                  ? "too long for one frame"
                                                                   : "crosses a 64 KiB boundary"));
        return true;
    }

    int dryRun(const std::optional<MemoryMap>& map) {
        report_.dryRun = true;
        // The estimate has the simulated world to itself; a --simulate device
        // comes back afterwards as it was, having been sent nothing.
        sim_.reset();
        const FlashEstimate e = estimateFlash(records_, file_.image, map, timing_, FlashOptions{!a_.noErase, false, window_});
        if (a_.simulate) {
            sim_ = std::make_unique<SimulatedSystem>(simOptions_);
            clock_ = sim_->clock();
        }
        // Only the JSON report lists them all; the lines below are made one at a time.
        if (a_.json)
            for (const HexRecord& r : records_) report_.plannedTexts.push_back(recordText(r));
        console_.info(fmt::format("dry run: would {}send {} records{}; nothing was sent",
                                  a_.noErase ? "" : "erase, then ", records_.size(), a_.run ? ", then start the application" : ""));
        if (!e.ok) console_.info("no estimate: the flash does not go through on a simulated device of this timing");
        if (e.ok) {
            report_.estimate = Estimate{e.seconds, e.eraseSeconds, e.recordSeconds, e.dataBytes, e.wireLimit};
            const double rate = e.recordSeconds > 0 ? static_cast<double>(e.dataBytes) / e.recordSeconds : 0.0;
            console_.info(fmt::format("estimate on a full-speed USB device: {:.2f} s; {}records {:.2f} s at {} B/s "
                                      "({:.1f} % of the {} B/s wire limit)",
                                      e.seconds, a_.noErase ? "" : fmt::format("erase {:.2f} s, ", e.eraseSeconds),
                                      e.recordSeconds, grouped(rate), 100.0 * rate / e.wireLimit, grouped(e.wireLimit)));
        }
        // With --verbose each record as it would go out, with the line it
        // comes from (+ when it is not in the file as such) and its frame;
        // else what they are, in one line.
        if (!a_.verbose) {
            std::size_t data = 0, addresses = 0, madeUp = 0;
            for (const HexRecord& r : records_) {
                data += r.type == flash::kData ? 1 : 0;
                addresses += r.type == flash::kExtendedLinear || r.type == flash::kExtendedSegment ? 1 : 0;
                madeUp += r.madeUp ? 1 : 0;
            }
            console_.info(fmt::format("records: {} data, {} address, {} other{}; -v lists each as it would go out",
                                      grouped(static_cast<double>(data)), grouped(static_cast<double>(addresses)),
                                      grouped(static_cast<double>(records_.size() - data - addresses)),
                                      madeUp == 0 ? "" : fmt::format(" ({} not in the file as such)",
                                                                     grouped(static_cast<double>(madeUp)))));
            return kExitOk;
        }
        for (std::size_t i = 0; i < records_.size(); ++i) {
            std::string line = fmt::format("{:5}  line {:<5}{} {}", i + 1, records_[i].line,
                                           records_[i].madeUp ? '+' : ' ', recordText(records_[i]));
            Packet p;
            buildRecordFrame(records_[i], p);
            line += "\n       > " + hexBytes(p.bytes, static_cast<std::size_t>(p.writePos) + 1);
            console_.info(line);
        }
        return kExitOk;
    }

    void noteDevices(const OpenResult& o) {
        report_.reached.searched = true;
        report_.devices.clear();
        for (const ListedDevice& d : o.devices) report_.devices.push_back(DeviceEntry{toUtf8(d.path), d.port, d.versionNumber, std::nullopt, {}});
        report_.inaccessible = std::max(o.search.unopenable, o.search.presenceKnown ? o.search.presence.inaccessible : 0u);
    }

    // The verdict when no device could be opened.
    int notOpened(const OpenResult& o) {
        switch (o.status) {
            case OpenStatus::Opened: return kExitOk;
            case OpenStatus::NoDevice:
                if (!a_.device.empty()) {
                    report_.error = fmt::format("no device {} at {}{}", idText(), a_.device,
                                                waitSeconds_ > 0 ? fmt::format(" within {:g} s", waitSeconds_) : "");
                    report_.hints.push_back(report_.devices.empty()
                                                ? std::string("no device " + idText() + " is present at all")
                                                : "`vellix list` shows the paths of the devices present");
                } else if (waitSeconds_ > 0) {
                    report_.error = fmt::format("no device {} appeared within {:g} s", idText(), waitSeconds_);
                    report_.hints.push_back("is the device in its bootloader, and plugged in with a cable that carries data?");
                } else {
                    report_.error = "no device " + idText() + " present";
                    report_.hints.push_back("is the device in its bootloader? --wait SECONDS waits for it to appear");
                }
                if (id_ == DeviceId{} && a_.device.empty())
                    report_.hints.push_back("a bootloader built with other IDs is found with --id VID:PID");
                report_.cause = "no_device";
                return kExitNoDevice;
            case OpenStatus::NotAccessible: {
                report_.cause = "not_accessible";
                std::string which;
                if (o.search.presenceKnown && o.search.presence.firstPath[0] != 0)
                    which = fmt::format(" ({}: {})", o.search.presence.firstPath, errorWords(wording(), o.search.presence.firstError));
                report_.error = "a device " + idText() + " is present but this user may not open it" + which;
                for (std::string& hint : accessFix(id_)) report_.hints.push_back(std::move(hint));
                return kExitNoDevice;
            }
            case OpenStatus::Several:
                report_.error = fmt::format("{} devices {} are present; refusing to pick one", o.search.matching, idText());
                report_.cause = "several_devices";
                report_.hints.push_back("connect only the device to program, pick one with --device PATH, or pass "
                                        "--first to take the first listed");
                for (const DeviceEntry& d : report_.devices) report_.hints.push_back("present: " + deviceLine(d));
                return kExitUsage;
            case OpenStatus::Lost:
                report_.error = "the device was listed but could not be opened: it may have just left";
                report_.cause = "unplugged";
                return kExitTransfer;
            case OpenStatus::Interrupted:
                report_.error = stoppedBy() + " while waiting for a device";
                report_.cause = "stopped";
                return stoppedExit();
            case OpenStatus::Failed:
                report_.error = "the system failed while the devices were searched";
                report_.cause = "system";
                return kExitTransfer;
        }
        return kExitTransfer;
    }

    void showDevices(const OpenResult& o) {
        showDevicesHeading();
        for (std::size_t i = 0; i < report_.devices.size(); ++i)
            console_.info(fmt::format("  {}. {}", i + 1, deviceLine(report_.devices[i])));
        showInaccessible();
        (void)o;
    }

    void showDevicesHeading() {
        console_.info(fmt::format("{} device{} {} present{}", report_.devices.size(),
                                  report_.devices.size() == 1 ? "" : "s", idText(), a_.simulate ? " (simulated)" : ""));
    }

    void showInaccessible() {
        if (report_.inaccessible > 0)
            console_.info(fmt::format("  and {} that this user may not open", report_.inaccessible));
    }

    // `status` with several devices and none chosen: each opened by its path
    // and asked for its version in turn, a line each. The run fails as the
    // worst of them would alone.
    int statusOfEach(Session& session) {
        session.close();
        showDevicesHeading();
        int code = kExitOk;
        for (std::size_t i = 0; i < report_.devices.size(); ++i) {
            if (stopRequested().load()) {
                report_.error = stoppedBy() + " while the devices were asked";
                code = mostSerious(code, stoppedExit());
                break;
            }
            DeviceEntry& d = report_.devices[i];
            Report one;
            const OpenResult o = session.openPath(toUtf16(d.path), 0);
            if (o.status != OpenStatus::Opened) {
                one.error = o.status == OpenStatus::NotAccessible ? "this user may not open it"
                                                                   : "it could not be opened: it may have just left";
                one.exitCode = o.status == OpenStatus::NotAccessible ? kExitNoDevice : kExitTransfer;
            } else {
                if (sim_) sim_->select(toUtf16(d.path));
                const FlashReport r = session.version();
                const Ending e = versionEnding(r);
                if (e == Ending::Done) {
                    d.version = r.version;
                } else {
                    judge(one, r, e, wording(), "the version request");
                }
            }
            session.close();
            if (!d.version) {
                d.problem = one.error;
                code = mostSerious(code, one.exitCode);
            }
            console_.info(fmt::format("  {}. {}  {}", i + 1, deviceLine(d),
                                      d.version ? "bootloader version " + versionText(*d.version) : "no version: " + d.problem));
        }
        showInaccessible();
        report_.roundTrips = session.roundTrips();
        if (code != kExitOk && report_.error.empty()) {
            std::size_t failed = 0;
            for (const DeviceEntry& d : report_.devices) failed += d.version ? 0 : 1;
            report_.error = fmt::format("{} of the {} devices did not give their version", failed, report_.devices.size());
            report_.hints.push_back("`vellix status --device PATH` asks one of them and says more");
        }
        return code;
    }

    // Every device present, opening none for use.
    int list(Session& session) {
        OpenResult o = session.list();
        if (o.status != OpenStatus::Failed && o.search.matching == 0 && waitMs() > 0) {
            console_.notice(fmt::format("waiting for a device (up to {:g} s)...", waitSeconds_));
            o = listUntil(session, o, [](const OpenResult& r) { return r.search.matching > 0; });
        }
        noteDevices(o);
        if (o.status == OpenStatus::Failed) return notOpened(o);
        if (report_.devices.empty()) {
            if (stopRequested().load()) o.status = OpenStatus::Interrupted;
            else if (report_.inaccessible > 0) o.status = OpenStatus::NotAccessible;
            else o.status = OpenStatus::NoDevice;
            return notOpened(o);
        }
        showDevices(o);
        return kExitOk;
    }

    int status(Session& session) {
        // Opens the device (sending nothing) so that it can be asked: the
        // first found, or the one --device names.
        const OpenResult o = openDevice(session, true);
        noteDevices(o);
        opened_ = report_.reached.opened = o.status == OpenStatus::Opened;
        if (o.status != OpenStatus::Opened) {
            console_.info("no usable device " + idText());
            return notOpened(o);
        }
        noteOpened(o);
        showDevices(o);
        // With several and none chosen, each is asked in turn.
        if (report_.devices.size() > 1 && !a_.first && a_.device.empty()) return statusOfEach(session);
        if (report_.devices.size() > 1) console_.info("asking " + openedPath_);
        const FlashReport r = session.version();
        report_.roundTrips = session.roundTrips();
        const Ending e = versionEnding(r);
        if (e == Ending::Done) {
            report_.version = r.version;
            console_.info("bootloader version " + versionText(*r.version));
            return kExitOk;
        }
        judge(report_, r, e, wording(), "the version request");
        return report_.exitCode;
    }

    std::uint32_t waitMs() const { return static_cast<std::uint32_t>(waitSeconds_ * 1000); }

    Wording wording() const { return Wording{limits_, a_.simulate, a_.verbose}; }

    std::string idText() const { return fmt::format("{:04X}:{:04X}", id_.vendorId, id_.productId); }

    // --device names a path, a USB port as `list` shows it, or the number
    // `list` gives it: the path of the device it names among those listed,
    // or nothing when none is.
    static std::optional<std::u16string> named(const std::string& device, const OpenResult& listed) {
        const std::u16string path = toUtf16(device);
        for (const ListedDevice& d : listed.devices)
            if (d.path == path) return path;
        for (const ListedDevice& d : listed.devices)
            if (!d.port.empty() && d.port == device) return d.path;
        if (const auto n = parseWhole(device, 1, listed.devices.size())) return listed.devices[*n - 1].path;
        return std::nullopt;
    }

    // Lists the devices again until `found` holds of the listing, within the
    // wait, short of a stop or a failed search; the last listing.
    template <typename Found>
    OpenResult listUntil(Session& session, OpenResult o, Found found) {
        const std::uint64_t start = clock_.now();
        while (!found(o) && o.status != OpenStatus::Failed && !stopRequested().load() && clock_.now() - start < waitMs()) {
            clock_.sleep(static_cast<std::uint32_t>(std::min<std::uint64_t>(100, waitMs() - (clock_.now() - start))));
            o = session.list();
        }
        return o;
    }

    // The path --device names, from a listing: a port or a number names a
    // device only once it is there, so it is waited for; a path is waited
    // for by the open itself.
    std::u16string devicePath(Session& session, const OpenResult& listed) {
        const std::uint64_t start = clock_.now();
        OpenResult now = listed;
        if (a_.device.find_first_of("/\\") == std::string::npos)
            now = listUntil(session, listed, [&](const OpenResult& r) { return named(a_.device, r).has_value(); });
        deviceWaitedMs_ = clock_.now() - start;
        return named(a_.device, now).value_or(toUtf16(a_.device));
    }

    OpenResult openDevice(Session& session, bool takeFirst) {
        if (!a_.device.empty()) {
            const OpenResult listed = session.list();
            if (waitMs() > 0 && !named(a_.device, listed))
                console_.notice(fmt::format("waiting for the device at {} (up to {:g} s)...", a_.device, waitSeconds_));
            const std::u16string path = devicePath(session, listed);
            resolvedDevice_ = toUtf8(path);
            return session.openPath(path, static_cast<std::uint32_t>(waitMs() - std::min<std::uint64_t>(waitMs(), deviceWaitedMs_)));
        }
        if (waitMs() > 0 && session.list().search.matching == 0)
            console_.notice(fmt::format("waiting for a device (up to {:g} s)...", waitSeconds_));
        return session.open(waitMs(), takeFirst);
    }

    // The device the command goes to: the one --device named, or the first listed.
    void noteOpened(const OpenResult& o) {
        openedPath_ = !a_.device.empty() ? resolvedDevice_
                      : o.devices.empty() ? std::string()
                                          : toUtf8(o.devices.front().path);
        for (const DeviceEntry& d : report_.devices)
            if (d.path == openedPath_) report_.opened = d;
        if (sim_) sim_->select(toUtf16(openedPath_));
    }

    int withDevice(Session& session) {
        const OpenResult o = openDevice(session, a_.first);
        noteDevices(o);
        opened_ = report_.reached.opened = o.status == OpenStatus::Opened;
        if (o.status != OpenStatus::Opened) return notOpened(o);
        noteOpened(o);
        console_.info(fmt::format("device {}{}", report_.opened ? deviceLine(*report_.opened) : openedPath_,
                                  a_.simulate ? " (simulated)" : ""));

        int code = kExitOk;
        if (a_.command == "version") {
            const FlashReport r = session.version();
            const Ending e = versionEnding(r);
            if (e == Ending::Done) {
                report_.version = r.version;
                console_.info("bootloader version " + versionText(*r.version));
            } else {
                judge(report_, r, e, wording(), "the version request");
                code = report_.exitCode;
            }
        } else if (a_.command == "erase") {
            const FlashReport r = session.erase();
            report_.erased = r.ok();
            judge(report_, r, endingOf(r), wording(), "the erase");
            code = report_.exitCode;
            if (code == kExitOk) console_.info("erased");
        } else if (a_.command == "run") {
            const FlashReport r = session.jump();
            report_.ran = r.ok();
            judge(report_, r, endingOf(r), wording(), "the jump to the application");
            code = report_.exitCode;
            if (code == kExitOk) console_.info("started the application");
        } else {
            code = flash(session);
        }
        report_.roundTrips = session.roundTrips();
        report_.requests = session.requestsSent();
        // A transfer that failed because the device was pulled out says so.
        if (code == kExitTransfer && report_.cause != "no_memory" && deviceLeft(session, toUtf16(openedPath_)))
            noteLeft(report_);
        return code;
    }

    int flash(Session& session) {
        const std::uint64_t start = clock_.now();
        if (!a_.noErase) console_.info("erasing and programming ...");
        observer_->startProgress(&records_, plannedBytes_);
        const FlashReport f = session.flash(records_, FlashOptions{!a_.noErase, a_.run, window_});
        observer_->endProgress();
        report_.seconds = static_cast<double>(clock_.now() - start) / 1000.0;
        const int code = judgeFlash(report_, f, records_, fileName_, window_, wording(), raw());
        if (f.ok() && !f.version && f.versionRead) console_.warning("the version reply did not decode");
        return code;
    }

    // Writes --sim-log and, once a device was opened, --image-out: a run
    // refused before that leaves the image file as it was.
    int writeSimulationFiles(int code, bool touched) {
        const sim::Bootloader* boot = sim_->device();
        if (boot == nullptr) return code;
        if (a_.command == "flash" && report_.flashed) {
            // The flash holds the image (blank bytes left out by --skip-blank
            // are there as the erase left them), and nothing was programmed
            // outside it.
            bool same = true;
            for (const ImageRun& run : file_.image)
                same = same && boot->read(run.address, run.bytes.size()) == run.bytes;
            for (const ImageRun& p : sim_->programmedImage()) {
                bool inside = false;
                for (const ImageRun& run : file_.image)
                    inside = inside || (p.address >= run.address &&
                                        std::uint64_t{p.address} + p.bytes.size() <= std::uint64_t{run.address} + run.bytes.size());
                same = same && inside;
            }
            report_.simulatedFlashMatches = same;
        }
        if (simLog_) code = commitOutput(*simLog_, deviceLogJson(sim_->deviceLog()) + "\n", code, "device log");
        if (imageOut_ && touched) {
            const auto image = sim_->programmedImage();
            // Binary: from the lowest to the highest programmed address, the
            // bytes between as the erase left them.
            const std::optional<std::string> bytes =
                isBinaryName(a_.imageOut) ? flash::toBinary(image) : std::optional(toIntelHex(image, sim_->startRecord()));
            if (!bytes || (bytes->empty() && !isBinaryName(a_.imageOut))) {
                report_.hints.push_back("not enough memory to write the simulated flash to " + a_.imageOut);
                return code == kExitOk ? kExitTransfer : code;
            }
            code = commitOutput(*imageOut_, *bytes, code, "simulated flash");
        }
        return code;
    }

    int commitOutput(OutputFile& file, std::string_view bytes, int code, const char* what) {
        const std::string e = file.commit(bytes);
        if (e.empty()) {
            report_.notes.push_back(fmt::format("{} written to {}", what, file.path()));
            return code;
        }
        // The file's failure is the run's only when nothing else went wrong.
        if (report_.error.empty()) {
            report_.error = e;
            report_.cause = "output";
            if (report_.flashed) report_.hints.push_back("the flash itself went through; only the file is missing");
        } else {
            report_.hints.push_back(e);
        }
        return code == kExitOk ? kExitUsage : code;
    }

    const ParsedCommandLine& line_;
    const Args& a_;
    const FlasherHooks& hooks_;
    double waitSeconds_ = 0;
    Console console_;
    Report report_;
    SessionLimits limits_;
    sim::UsbTiming timing_;
    SimOptions simOptions_;
    std::uint32_t window_ = 1;
    DeviceId id_{};
    std::string openedPath_;  // the device the command went to
    std::string resolvedDevice_;  // the path --device named, by itself, its port or its number
    std::uint64_t deviceWaitedMs_ = 0;  // waited for it to be listed
    std::uint64_t plannedBytes_ = 0;  // data bytes in the records to send
    std::string fileName_;  // the file as messages name it
    flash::FileIdentity input_;  // the file read, where the system tells
    std::optional<std::uint32_t> base_;  // --base: the file is a raw image
    std::optional<digest::Sha256> expectedSha256_;  // --sha256
    HexFile file_;
    std::vector<HexRecord> records_;
    std::unique_ptr<SimulatedSystem> sim_;
    Clock clock_ = realClock();
    std::optional<ConsoleObserver> observer_;
    std::optional<OutputFile> imageOut_;
    std::optional<OutputFile> simLog_;
    bool opened_ = false;
    std::optional<std::uint64_t> count_;
    bool lineRun_ = false;
    std::vector<BoardResult> boards_;
};

}  // namespace

int runFlasher(int argc, const char* const* argv, const FlasherHooks& given) {
    FlasherHooks hooks = given;
    if (hooks.out == nullptr) hooks.out = stdout;
    if (hooks.err == nullptr) hooks.err = stderr;
    const ParsedCommandLine line = parseCommandLine(argc, argv, hooks.out);
    if (line.outcome == ParsedCommandLine::Outcome::Printed) {
        if (line.args.json) writeText(hooks.out, printedJson(line.args.command, line.printed));
        return kExitOk;
    }
    const StopHandlers stop(line.args.json);
    try {
        return Flasher(line, hooks).main();
    } catch (const std::exception& e) {
        writeText(hooks.err, std::string("vellix: internal error: ") + e.what() + "\n");
        return kExitTransfer;
    }
}

}  // namespace vellix::cli
