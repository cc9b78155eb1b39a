// What a run leaves beside its report: the boards of `flash --all` and a
// station (each with its own verdict and image file), and the simulated
// device's log and flash written to the files asked for.
#include <fmt/format.h>

#include "cli/flasher_run.h"
#include "cli/station_log.h"
#include "cli/text.h"
#include "flash/image.h"

namespace vellix::cli {

using flash::FlashOptions;
using flash::ImageRun;

namespace {

// A simulated flash as the image file's bytes: binary for a name ending in
// .bin, else Intel HEX; none when memory ran out.
std::optional<std::string> imageFileBytes(const std::vector<ImageRun>& image,
                                          const std::optional<flash::HexRecord>& start, const std::string& name) {
    if (isBinaryName(name)) return flash::toBinary(image);
    std::string hex = flash::toIntelHex(image, start);
    if (hex.empty()) return std::nullopt;  // a HEX text has at least its end record
    return hex;
}

}  // namespace

// flash --all, station: the boards' own verdicts, and the run's.
int Flasher::batchRun() {
    BatchSetup s;
    s.ops = ops_;
    s.limits = limits_;
    s.clock = clock_;
    s.sim = sim_.get();
    s.records = &records_;
    s.image = &file_.image;
    s.plannedBytes = plannedBytes_;
    s.options = FlashOptions{!a_.noErase, a_.run, a_.window};
    s.file = fileName_;
    s.imageCrc = report_.imageCrc;
    s.sha256 = report_.sha256;
    s.waitMs = waitMs();
    s.count = a_.count;
    s.stop = &stopRequested();
    s.id = a_.id;
    s.wording = wording();
    s.raw = raw();
    StationLog log;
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
                const std::optional<std::string> bytes = imageFileBytes(
                    sim_->programmedImage(*b.simulatedBoard), sim_->startRecord(*b.simulatedBoard), name);
                e = out.check();
                if (e.empty()) e = bytes ? out.open() : "not enough memory for the simulated flash";
                if (e.empty()) e = out.commit(*bytes);
                if (e.empty()) return;
                e = fmt::format("--image-out {}: {}", name, e);
            }
            b.report.hints.push_back(e);
            imagesLost.push_back(fmt::format("board {}: {}", b.number, e));
        };
    batchRun_ = true;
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
void Flasher::judgeBoards(int code) {
    const BatchTally t = tallyOf(boards_);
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

// Writes --sim-log and, once a device was opened, --image-out: a run
// refused before that leaves the image file as it was.
int Flasher::writeSimulationFiles(int code, bool touched) {
    const sim::Bootloader* boot = sim_->device();
    if (boot == nullptr) return code;
    if (a_.command == "flash" && report_.flashed) report_.simulatedFlashMatches = sim_->flashHolds(file_.image);
    if (simLog_) code = commitOutput(*simLog_, deviceLogJson(sim_->deviceLog()) + "\n", code, "device log");
    if (imageOut_ && touched) {
        // Binary: from the lowest to the highest programmed address, the
        // bytes between as the erase left them.
        const std::optional<std::string> bytes =
            imageFileBytes(sim_->programmedImage(), sim_->startRecord(), a_.imageOut);
        if (!bytes) {
            report_.hints.push_back("not enough memory to write the simulated flash to " + a_.imageOut);
            return code == kExitOk ? kExitTransfer : code;
        }
        code = commitOutput(*imageOut_, *bytes, code, "simulated flash");
    }
    return code;
}

int Flasher::commitOutput(OutputFile& file, std::string_view bytes, int code, const char* what) {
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

}  // namespace vellix::cli
