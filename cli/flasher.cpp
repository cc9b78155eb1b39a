// vellix: the command-line flasher. Argument parsing, and the one place
// where what happened becomes an exit code and a message.
#include "cli/flasher.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/line_log.h"
#include "cli/line_run.h"
#include "cli/numbers.h"
#include "cli/output.h"
#include "cli/output_file.h"
#include "cli/process.h"
#include "cli/sim_setup.h"
#include "cli/text.h"
#include "cli/verdict.h"
#include "flash/hex_file.h"
#include "flash/image.h"
#include "flash/send_plan.h"
#include "flash/session.h"

#ifndef VELLIX_VERSION
#define VELLIX_VERSION "0.0.0"
#endif

namespace vellix::cli {
namespace {

using flash::BlankSkip;
using flash::Clock;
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

const PlatformOps& systemPlatform() {
#if defined(_WIN32)
    return win32Platform();
#elif defined(VELLIX_HAVE_LINUX_BACKEND)
    return linuxPlatform();
#else
    return nullPlatform();
#endif
}


struct Args {
    std::string command;
    std::string file;
    bool simulate = false, json = false, quiet = false, verbose = false, first = false;
    bool noErase = false, run = false, dryRun = false, pack = false, skipBlank = false;
    bool all = false;         // flash --all
    std::string count, log;   // station
    std::string window;
    // Numbers as given (empty: not given), checked against their ranges first.
    std::string wait, timeout;
    std::string map;
    std::string imageOut;
    std::string simLog;
    std::string simVersion;
    std::string simDevices, simAppearMs;
    bool simInaccessible = false;
    bool simRealtime = false;
    std::string simSilentAfter, simRefuseRecord, simUnplugAfter, simInterruptAfter;
    std::string simEraseMs, simReplyMs;
    std::string simProgramUs, simFrameUs;
    bool simDropWhileBusy = false;
    std::vector<std::string> simBoards;
    std::string simInterruptAtMs;
};

#if defined(_WIN32)
#define VELLIX_STOP_CODES "       130 Ctrl-C, 149 Ctrl-Break, 129 the console closed\n"
#else
#define VELLIX_STOP_CODES "       130 SIGINT (Ctrl-C), 143 SIGTERM, 129 SIGHUP\n"
#endif

// Seconds fit the link's 32-bit millisecond limits; a day is more than any wait needs.
constexpr double kMaxSeconds = 86400;
constexpr std::uint64_t kMaxMs = 86'400'000;
constexpr std::uint64_t kMaxFrameUs = 1'000'000;  // the simulated device's frame and word times
constexpr std::uint64_t kMaxWindow = 16;  // requests in flight: a device holds one, a host a few
constexpr std::uint64_t kMaxCount = 0xFFFFFFFF;  // records are counted in 32 bits
// Well past any device's flash as HEX text, and a bound on what a device
// node, a pipe or a runaway file can make the flasher hold.
constexpr std::uint64_t kMaxInputBytes = 256ull << 20;

const char* kFooter = "Exit codes:\n"
                      "  0    success (flash --all, station: every board passed)\n"
                      "  1    the device refused: the erase or a record was not acknowledged\n"
                      "  2    bad usage, an invalid HEX file or one without data, an output file\n"
                      "       that cannot be written, or several devices present without --first\n"
                      "  3    no device (after --wait), or one that is present but not accessible\n"
                      "  4    a transfer failed or timed out, or the device vanished\n"
                      "  128+N stopped by signal N between two exchanges, the link closed and the last\n"
                      "       acknowledged record named:\n" VELLIX_STOP_CODES
                      "flash --all and station: the most serious of the boards' codes, in the order\n"
                      "       128+N, 4, 1, 3; Ctrl-C between a station's boards ends it with its tally\n"
                      "       and the boards' code\n"
                      "\n"
                      "The whole HEX file is checked before the device is touched. The protocol has\n"
                      "no read-back: the device's flash cannot be verified from the host, except\n"
                      "under --simulate, where the simulated flash is compared with the image.";

// The whole file: a regular file of at most kMaxInputBytes.
std::optional<std::string> readFile(const std::string& path, std::string& error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path name = fsPath(path);  // a wide name on Windows
    const fs::file_status status = fs::status(name, ec);
    if (ec) {
        error = "cannot open " + path + ": " + ec.message();
        return std::nullopt;
    }
    if (fs::is_directory(status)) {
        error = path + " is a directory, not an Intel HEX file";
        return std::nullopt;
    }
    if (!fs::is_regular_file(status)) {
        error = path + " is not a regular file (a device, pipe or socket): give an Intel HEX file";
        return std::nullopt;
    }
    const auto tooLarge = [&] {
        error = fmt::format("{} is larger than {} MiB, more than any device's flash as HEX text; nothing was sent", path,
                            kMaxInputBytes >> 20);
        return std::nullopt;
    };
    const std::uintmax_t size = fs::file_size(name, ec);
    if (!ec && size > kMaxInputBytes) return tooLarge();
    std::ifstream in(name, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return std::nullopt;
    }
    std::string text;
    if (!ec) text.reserve(static_cast<std::size_t>(size));
    // Read in pieces up to the bound: the file may have grown since.
    std::vector<char> piece(1 << 16);
    while (in) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (text.size() + got > kMaxInputBytes) return tooLarge();
        text.append(piece.data(), got);
    }
    if (in.bad()) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    return text;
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
    Flasher(const Args& a, const FlasherHooks& hooks)
        : a_(a), hooks_(hooks), console_(a.json, a.quiet, a.verbose, hooks.out, hooks.err) {}

    int main() {
        report_.command = a_.command;
        report_.simulated = a_.simulate;
        const int code = run();
        report_.exitCode = code;
        if (sim_ && sim_->device() != nullptr) report_.deviceLog = sim_->deviceLog();
        if (!report_.error.empty()) console_.error("error: " + report_.error);
        for (const std::string& hint : report_.hints) console_.error("  " + hint);
        if (lineRun_)
            printLineReport(console_, report_, boards_, a_.all);
        else
            printReport(console_, report_);
        return code;
    }

private:
    int usage(const std::string& message) {
        report_.error = message;
        return kExitUsage;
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
        if (!a_.imageOut.empty() && !a_.simulate) return usage("--image-out needs --simulate");
        if (!a_.simLog.empty() && !a_.simulate) return usage("--sim-log needs --simulate");
        const bool line = a_.all || a_.command == "station";
        if (line && !a_.dryRun) {
            const char* what = a_.all ? "--all" : "station";
            if (a_.first) return usage(fmt::format("--first picks one device: not with {}", what));
            if (!a_.simLog.empty()) return usage(fmt::format("--sim-log writes one device's log: not with {}", what));
            if (!a_.imageOut.empty() && a_.imageOut.find("{board}") == std::string::npos)
                return usage(fmt::format("--image-out with {} takes a name with {{board}} in it, e.g. flash-{{board}}.hex, "
                                         "for a file per board", what));
            if (!a_.wait.empty() && !a_.all) return usage("station waits for boards by itself: --wait is for one device");
        }
        // Every number, within its range, before anything else happens.
        double timeoutSeconds = 0;
        if (!seconds("--wait", a_.wait, waitSeconds_) || !seconds("--timeout", a_.timeout, timeoutSeconds))
            return kExitUsage;
        if (timeoutSeconds > 0) limits_.eraseTimeoutMs = static_cast<std::uint32_t>(timeoutSeconds * 1000);
        // Output files are regular files: anything else is refused before
        // the device is touched (a FIFO would block the run at its end).
        if (!a_.imageOut.empty() && !line) imageOut_.emplace(a_.imageOut);
        if (!a_.simLog.empty()) simLog_.emplace(a_.simLog);
        for (const auto* f : {&imageOut_, &simLog_})
            if (*f)
                if (const std::string e = (*f)->check(); !e.empty())
                    return usage(fmt::format("{}: {}; nothing was sent", f == &imageOut_ ? "--image-out" : "--sim-log", e));
        std::optional<MemoryMap> map;
        if (!a_.map.empty()) {
            map = parseMemoryMap(a_.map);
            if (!map)
                return usage("--map takes BASE:SIZE, e.g. 0x1D000000:512K (SIZE in bytes, K, M or G), within 32-bit "
                             "addresses, not " + a_.map);
        }
        std::optional<std::uint64_t> count, interruptAtMs;
        if (!whole("--count", a_.count, 1, kMaxCount, count) ||
            !whole("--sim-interrupt-at", a_.simInterruptAtMs, 0, kMaxMs, interruptAtMs))
            return kExitUsage;
        count_ = count;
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
            simOptions.appearAfterMs = appearMs.value_or(0);
            simOptions.inaccessible = a_.simInaccessible;
            simOptions.realtime = a_.simRealtime;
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
        const PlatformOps* ops = hooks_.platform != nullptr ? hooks_.platform : &systemPlatform();
        if (a_.simulate) {
            sim_ = std::make_unique<SimulatedSystem>(simOptions);
            ops = &sim_->ops();
            clock_ = sim_->clock();
        }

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
                    return usage(fmt::format("{}: {}; nothing was sent", f == &imageOut_ ? "--image-out" : "--sim-log", e));

        if (line) return lineRun(ops);
        observer_.emplace(console_, clock_);
        Session session(*ops, limits_, clock_, &*observer_, &stopRequested());

        int code = a_.command == "status" ? status(session) : withDevice(session);
        if (a_.simulate) code = writeSimulationFiles(code, opened_);
        return code;
    }

    // flash --all, station: the boards' own verdicts, and the run's.
    int lineRun(const PlatformOps* ops) {
        LineSetup s;
        s.ops = ops;
        s.limits = limits_;
        s.clock = clock_;
        s.sim = sim_.get();
        s.records = &records_;
        s.image = &file_.image;
        s.plannedBytes = plannedBytes_;
        s.options = FlashOptions{!a_.noErase, a_.run, window_};
        s.file = a_.file;
        s.imageCrc = report_.imageCrc;
        s.waitMs = waitMs();
        s.count = count_;
        s.stop = &stopRequested();
        LineLog log;
        if (!a_.log.empty()) {
            if (const std::string e = log.open(a_.log); !e.empty()) return usage("--log: " + e + "; nothing was sent");
            s.log = &log;
        }
        bool imageLost = false;
        if (!a_.imageOut.empty() && sim_)
            s.finished = [&](BoardResult& b) {
                if (!b.simulatedBoard || !b.report.erased) return;
                std::string name = a_.imageOut;
                name.replace(name.find("{board}"), 7, std::to_string(b.number));
                OutputFile out(name);
                const auto image = sim_->programmedImage(*b.simulatedBoard);
                const std::optional<std::string> bytes = isBinaryName(name)
                                                             ? flash::toBinary(image)
                                                             : std::optional(toIntelHex(image, sim_->startRecord(*b.simulatedBoard)));
                std::string e = out.check();
                if (e.empty()) e = bytes ? out.open() : "not enough memory for the simulated flash";
                if (e.empty()) e = out.commit(*bytes);
                if (e.empty()) return;
                b.report.hints.push_back(fmt::format("--image-out {}: {}", name, e));
                imageLost = true;
            };
        lineRun_ = true;
        const int code = a_.all ? flashAll(s, console_, report_, boards_) : runStation(s, console_, report_, boards_);
        if (imageLost) report_.hints.push_back("an image file of a board could not be written");
        return imageLost ? mostSerious(code, kExitUsage) : code;
    }

    bool loadFile(const MemoryMap* map) {
        report_.file = a_.file;
        ParseResult parsed;
        {
            std::string error;
            const auto text = readFile(a_.file, error);
            if (!text) {
                report_.error = error;
                report_.exitCode = kExitUsage;
                return false;
            }
            parsed = parseHexFile(*text, map);
        }  // the text goes once checked: the plan is made from the file
        if (parsed.outOfMemory) {
            report_.error = fmt::format("not enough memory to check {}; nothing was sent", a_.file);
            report_.exitCode = kExitTransfer;
            return false;
        }
        if (!parsed.ok()) {
            report_.fileErrors = parsed.errors;
            report_.fileErrorCount = parsed.errorCount;
            for (const HexError& e : parsed.errors) console_.error(fmt::format("{}:{}: {}", a_.file, e.line, e.reason));
            if (parsed.errorCount > parsed.errors.size())
                console_.error(fmt::format("... and {} more", parsed.errorCount - parsed.errors.size()));
            report_.error = fmt::format("{} is not a valid Intel HEX file for this device ({} error{}); nothing was sent",
                                        a_.file, parsed.errorCount, parsed.errorCount == 1 ? "" : "s");
            report_.exitCode = kExitUsage;
            return false;
        }
        // Flashing it would only erase the device, which `erase` says outright.
        if (parsed.file.image.empty()) {
            report_.fileRecords = parsed.file.records.size();
            report_.error = a_.file + " holds no data; nothing to flash";
            report_.hints.push_back("to erase the device, run `vellix erase`");
            report_.exitCode = kExitUsage;
            return false;
        }
        file_ = std::move(parsed.file);
        SendPlan plan = a_.pack ? planPackedRecords(file_) : planFileRecords(file_);
        if (plan.outOfMemory) {
            report_.error = fmt::format("not enough memory to plan the records of {}; nothing was sent", a_.file);
            report_.exitCode = kExitTransfer;
            return false;
        }
        std::optional<BlankSkip> skipped;
        if (a_.skipBlank && map != nullptr) skipped = skipBlankRecords(plan, *map);
        records_ = std::move(plan.records);
        plannedBytes_ = 0;
        for (const HexRecord& r : records_) plannedBytes_ += imageBytes(r);
        report_.fileRecords = file_.records.size();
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
        console_.info(fmt::format("{}: {} records, {} data bytes in {} run{}{}", a_.file, file_.records.size(),
                                  file_.dataBytes, file_.image.size(), file_.image.size() == 1 ? "" : "s", where));
        if (a_.pack)
            console_.info(fmt::format("packed into {} records ({} as in the file)", records_.size(),
                                      planFileRecords(file_).records.size()));
        if (skipped) {
            report_.blankRecordsSkipped = skipped->dataRecords + skipped->addressRecords;
            report_.blankBytesSkipped = skipped->bytes;
            console_.info(fmt::format("--skip-blank: {} records left out, {} bytes of 0xFF that the erase leaves ({} "
                                      "records to send)",
                                      report_.blankRecordsSkipped, skipped->bytes, records_.size()));
        }
        for (const Split& s : plan.splits)
            console_.info(fmt::format("{}:{}: record sent as {} parts ({})", a_.file, s.line, s.parts,
                                      s.tooLong && s.crossesWindow ? "too long for one frame, crosses 64 KiB"
                                      : s.tooLong                  ? "too long for one frame"
                                                                   : "crosses a 64 KiB boundary"));
        return true;
    }

    int dryRun(const std::optional<MemoryMap>& map) {
        report_.dryRun = true;
        if (a_.command != "flash") return usage("--dry-run applies to flash");
        // The estimate has the simulated world to itself; a --simulate device
        // comes back afterwards as it was, having been sent nothing.
        sim_.reset();
        const FlashEstimate e = estimateFlash(records_, file_.image, map, timing_, FlashOptions{!a_.noErase, false, window_});
        if (a_.simulate) {
            sim_ = std::make_unique<SimulatedSystem>(simOptions_);
            clock_ = sim_->clock();
        }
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
        // Each record as it would go out, with the line it comes from (+ when
        // it is not in the file as such) and, with --verbose, its frame.
        for (std::size_t i = 0; i < records_.size(); ++i) {
            std::string line = fmt::format("{:5}  line {:<5}{} {}", i + 1, records_[i].line,
                                           records_[i].madeUp ? '+' : ' ', report_.plannedTexts[i]);
            if (a_.verbose) {
                Packet p;
                buildRecordFrame(records_[i], p);
                line += "\n       > " + hexBytes(p.bytes, static_cast<std::size_t>(p.writePos) + 1);
            }
            console_.info(line);
        }
        return kExitOk;
    }

    void noteDevices(const OpenResult& o) {
        report_.devices.clear();
        for (const auto& p : o.paths) report_.devices.push_back(toUtf8(p));
        report_.inaccessible = std::max(o.search.unopenable, o.search.presenceKnown ? o.search.presence.inaccessible : 0u);
    }

    // The verdict when no device could be opened.
    int notOpened(const OpenResult& o) {
        switch (o.status) {
            case OpenStatus::Opened: return kExitOk;
            case OpenStatus::NoDevice:
                report_.error = waitSeconds_ > 0
                                    ? fmt::format("no device 04D8:003C appeared within {:g} s", waitSeconds_)
                                    : "no device 04D8:003C present";
                report_.hints.push_back("is the device in its bootloader? --wait SECONDS waits for it to appear");
                return kExitNoDevice;
            case OpenStatus::NotAccessible: {
                std::string which;
                if (o.search.presenceKnown && o.search.presence.firstPath[0] != 0)
                    which = fmt::format(" ({}, system error {})", o.search.presence.firstPath, o.search.presence.firstError);
                report_.error = "a device 04D8:003C is present but this user may not open it" + which;
                report_.hints.push_back(accessFix());
                return kExitNoDevice;
            }
            case OpenStatus::Several:
                report_.error = fmt::format("{} devices 04D8:003C are present; refusing to pick one", o.search.matching);
                report_.hints.push_back("connect only the device to program, or pass --first to take the first listed");
                for (const auto& p : report_.devices) report_.hints.push_back("present: " + p);
                return kExitUsage;
            case OpenStatus::Lost:
                report_.error = "the device was listed but could not be opened: it may have just left";
                return kExitTransfer;
            case OpenStatus::Interrupted:
                report_.error = stoppedBy() + " while waiting for a device";
                return stoppedExit();
            case OpenStatus::Failed:
                report_.error = "the system failed while the devices were searched";
                return kExitTransfer;
        }
        return kExitTransfer;
    }

    int status(Session& session) {
        // Opens the first device found (sending nothing) so that it can be asked.
        const OpenResult o = session.open(waitMs(), true);
        noteDevices(o);
        opened_ = o.status == OpenStatus::Opened;
        if (o.status != OpenStatus::Opened) {
            console_.info("no usable device 04D8:003C");
            return notOpened(o);
        }
        console_.info(fmt::format("{} device{} 04D8:003C present{}", o.search.matching, o.search.matching == 1 ? "" : "s",
                                  a_.simulate ? " (simulated)" : ""));
        for (std::size_t i = 0; i < report_.devices.size(); ++i) console_.info(fmt::format("  {}. {}", i + 1, report_.devices[i]));
        // With several, only --first says which one to ask.
        if (o.search.matching > 1 && !a_.first) return kExitOk;
        const FlashReport r = session.version();
        report_.roundTrips = session.roundTrips();
        const Ending e = versionEnding(r);
        if (e == Ending::Done) {
            report_.version = r.version;
            console_.info("bootloader version " + versionText(*r.version));
            return kExitOk;
        }
        judge(report_, r, e, limits_, "the version request");
        return report_.exitCode;
    }

    std::uint32_t waitMs() const { return static_cast<std::uint32_t>(waitSeconds_ * 1000); }

    int withDevice(Session& session) {
        const OpenResult o = session.open(waitMs(), a_.first);
        noteDevices(o);
        opened_ = o.status == OpenStatus::Opened;
        if (o.status != OpenStatus::Opened) return notOpened(o);
        if (!report_.devices.empty())
            console_.info(fmt::format("device {}{}", report_.devices.front(), a_.simulate ? " (simulated)" : ""));

        int code = kExitOk;
        if (a_.command == "version") {
            const FlashReport r = session.version();
            const Ending e = versionEnding(r);
            if (e == Ending::Done) {
                report_.version = r.version;
                console_.info("bootloader version " + versionText(*r.version));
            } else {
                judge(report_, r, e, limits_, "the version request");
                if (e == Ending::Refused)
                    report_.error = "the device's version reply did not decode: " + hexBytes(r.last.received.bytes, 8);
                code = report_.exitCode;
            }
        } else if (a_.command == "erase") {
            const FlashReport r = session.erase();
            report_.erased = r.ok();
            judge(report_, r, endingOf(r), limits_, "the erase");
            code = report_.exitCode;
            if (code == kExitOk) console_.info("erased");
        } else if (a_.command == "run") {
            const FlashReport r = session.jump();
            report_.ran = r.ok();
            judge(report_, r, endingOf(r), limits_, "the jump to the application");
            code = report_.exitCode;
            if (code == kExitOk) console_.info("started the application");
        } else {
            code = flash(session);
        }
        report_.roundTrips = session.roundTrips();
        report_.requests = session.requestsSent();
        return code;
    }

    int flash(Session& session) {
        const std::uint64_t start = clock_.now();
        if (!a_.noErase) console_.info("erasing and programming ...");
        observer_->startProgress(&records_, plannedBytes_);
        const FlashReport f = session.flash(records_, FlashOptions{!a_.noErase, a_.run, window_});
        observer_->endProgress();
        report_.seconds = static_cast<double>(clock_.now() - start) / 1000.0;
        const int code = judgeFlash(report_, f, records_, a_.file, window_, limits_);
        if (f.ok() && !f.version && f.versionRead) console_.error("warning: the version reply did not decode");
        return code;
    }

    // Writes --sim-log and, once a device was opened, --image-out: a run
    // refused before that leaves the image file as it was.
    int writeSimulationFiles(int code, bool touched) {
        const sim::Bootloader* boot = sim_->device();
        if (boot == nullptr) return code;
        if (a_.command == "flash" && report_.flashed) report_.simulatedFlashMatches = sim_->flashHolds(0, file_.image);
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
            if (report_.flashed) report_.hints.push_back("the flash itself went through; only the file is missing");
        } else {
            report_.hints.push_back(e);
        }
        return code == kExitOk ? kExitUsage : code;
    }

    const Args& a_;
    const FlasherHooks& hooks_;
    double waitSeconds_ = 0;
    Console console_;
    Report report_;
    SessionLimits limits_;
    sim::UsbTiming timing_;
    SimOptions simOptions_;
    std::uint32_t window_ = 1;
    std::uint64_t plannedBytes_ = 0;  // data bytes in the records to send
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
    Args a;
    CLI::App app{"vellix: flash Intel HEX files into the bootloader of USB HID device 04D8:003C"};
    // Options are --name only, everywhere: a path may begin with '/'.
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", "vellix " VELLIX_VERSION);
    app.require_subcommand(1, 1);
    app.fallthrough();
    app.footer(kFooter);

    app.add_flag("--simulate", a.simulate, "Use the built-in simulated device instead of real hardware");
    app.add_option("--image-out", a.imageOut, "With --simulate: write the simulated flash to FILE (Intel HEX, or binary for *.bin)")
        ->type_name("FILE");
    app.add_option("--wait", a.wait, "Wait up to SECONDS (at most 86400) for a device to appear (still re-enumerating)")
        ->type_name("SECONDS");
    app.add_option("--timeout", a.timeout, "Wait up to SECONDS (at most 86400) for the erase to be acknowledged (default 60)")
        ->type_name("SECONDS");
    app.add_option("--map", a.map, "The device's memory, e.g. 0x1D000000:512K (SIZE in bytes, K, M or G): checked before flashing, and used by --simulate (at most 16M there)")
        ->type_name("BASE:SIZE");
    app.add_flag("--first", a.first, "With several devices present, take the first listed instead of refusing");
    app.add_flag("--json", a.json, "Print one JSON object describing the command on stdout");
    app.add_flag("-q,--quiet", a.quiet, "Print nothing but errors");
    app.add_flag("-v,--verbose", a.verbose, "Trace every frame sent (>) and received (<) in hex on stderr");

    const std::string sim = "Simulation";
    app.add_option("--sim-log", a.simLog, "Write the simulated device's command log to FILE (JSON)")->type_name("FILE")->group(sim);
    app.add_option("--sim-version", a.simVersion, "Version bytes the device reports, e.g. 1.2 or 3.1.4")->type_name("X.Y[.Z]")->group(sim);
    app.add_option("--sim-devices", a.simDevices, "Number of devices present (default 1, at most 16)")->type_name("N")->group(sim);
    app.add_option("--sim-appear-after", a.simAppearMs, "The device appears only after MS milliseconds (for --wait; at most 86400000)")->type_name("MS")->group(sim);
    app.add_flag("--sim-inaccessible", a.simInaccessible, "The device is present but cannot be opened")->group(sim);
    app.add_option("--sim-silent-after", a.simSilentAfter, "The device falls silent after acknowledging N records (0: from the start)")->type_name("N")->group(sim);
    app.add_option("--sim-refuse-record", a.simRefuseRecord, "The device refuses the Nth record it receives (N from 1)")->type_name("N")->group(sim);
    app.add_option("--sim-unplug-after", a.simUnplugAfter, "The device is unplugged after acknowledging N records (N from 1)")->type_name("N")->group(sim);
    app.add_option("--sim-interrupt-after", a.simInterruptAfter, "Ctrl-C is pressed after the Nth record is sent (N from 1)")->type_name("N")->group(sim);
    app.add_option("--sim-erase-ms", a.simEraseMs, "The erase takes MS milliseconds (default 1000, at most 86400000)")->type_name("MS")->group(sim);
    app.add_option("--sim-reply-ms", a.simReplyMs, "Every command takes MS milliseconds more before its reply (default 0, at most 86400000)")->type_name("MS")->group(sim);
    app.add_option("--sim-program-us", a.simProgramUs, "Programming takes US microseconds per 4 data bytes (default 20, at most 1000000)")->type_name("US")->group(sim);
    app.add_option("--sim-frame-us", a.simFrameUs, "One report per USB frame of US microseconds each way (default 1000, 1 to 1000000)")->type_name("US")->group(sim);
    app.add_flag("--sim-drop-while-busy", a.simDropWhileBusy, "The device takes every report at once and loses one that arrives while it is still busy (no flow control)")->group(sim);
    app.add_option("--sim-board", a.simBoards,
                   "Board N's own settings, KEY=VALUE joined by commas: port=NAME, plugged=FROM-UNTIL[+FROM-UNTIL...] "
                   "(ms; UNTIL left out: it stays), silent-after=N, refuse-record=N, unplug-after=N, "
                   "back-after-run=MS (its application starts the bootloader again), inaccessible. Repeatable")
        ->type_name("N:SETTINGS")->group(sim);
    app.add_option("--sim-interrupt-at", a.simInterruptAtMs, "Ctrl-C is pressed at MS milliseconds of simulated time")
        ->type_name("MS")->group(sim);
    app.add_flag("--sim-realtime", a.simRealtime, "Take the simulated device's time in real time (default: virtual, instant)")->group(sim);

    app.add_subcommand("status", "List every device present, and what the device reports");
    app.add_subcommand("version", "Read the bootloader's version bytes");
    app.add_subcommand("erase", "Erase the application flash");
    app.add_subcommand("run", "Start the application");
    CLI::App* flash = app.add_subcommand("flash", "Erase, program FILE record by record, read the version");
    CLI::App* station = app.add_subcommand(
        "station", "Wait for boards and flash FILE into each one as it is plugged in: PASS or FAIL per board and a "
                   "running tally, until --count boards or Ctrl-C");
    for (CLI::App* c : {flash, station}) {
        c->add_option("FILE", a.file, "Intel HEX file")->required();
        c->add_flag("--no-erase", a.noErase, "Do not erase first");
        c->add_flag("--run", a.run, "Start the application when done");
        c->add_flag("--pack", a.pack, "Rebuild the records so that each frame carries as many data bytes as fit");
        c->add_option("--window", a.window,
                      "Keep up to N requests in flight (default 1; 1 to 16). Only for a device that takes a report "
                      "while it programs the one before")
            ->type_name("N");
        c->add_flag("--skip-blank", a.skipBlank,
                    "Leave out data records that are all 0xFF inside --map, which the erase leaves so (needs --map and the erase)");
    }
    flash->add_flag("--dry-run", a.dryRun, "Check the file and show what would be sent; touch no device");
    flash->add_flag("--all", a.all,
                    "Flash every device present at the same time, each over its own link; a table of the results");
    station->add_option("--count", a.count, "Stop after N boards (default: until Ctrl-C)")->type_name("N");
    station->add_option("--log", a.log,
                        "Append one JSON line per board to FILE, each written whole and flushed to the disk")
        ->type_name("FILE");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        std::ostringstream out, err;
        const int code = app.exit(e, out, err);
        writeText(hooks.out, out.str());
        writeText(hooks.err, err.str());
        if (code == 0) return 0;  // --help, --version
        // A script asked for JSON: it still gets its one object.
        for (int i = 1; i < argc; ++i)
            if (std::string(argv[i]) == "--json") {
                Report report;
                report.exitCode = kExitUsage;
                report.error = e.what();
                Console console(true, false, false, hooks.out, hooks.err);
                printReport(console, report);
                break;
            }
        return kExitUsage;
    }
    a.command = app.get_subcommands().front()->get_name();
    const StopHandlers stop;
    try {
        return Flasher(a, hooks).main();
    } catch (const std::exception& e) {
        writeText(hooks.err, std::string("vellix: internal error: ") + e.what() + "\n");
        return kExitTransfer;
    }
}

}  // namespace vellix::cli
