// vellix: the command-line flasher. A run prepared from its command line:
// its output files checked, its device's backend (or the simulated
// system), its file loaded; then its command, from the table.
#include "cli/flasher.h"

#include <fmt/format.h>

#include <string>

#include "cli/commands.h"
#include "cli/flasher_run.h"
#include "cli/text.h"
#include "host/system.h"

namespace vellix::cli {

Flasher::Flasher(const ParsedCommandLine& line, const FlasherHooks& hooks)
    : line_(line), a_(line.args), hooks_(hooks), console_(a_.json, a_.quiet, a_.verbose, hooks.out, hooks.err) {}

int Flasher::main() {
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
    if (batchRun_)
        printBatchReport(console_, report_, boards_, a_.all);
    else
        printReport(console_, report_);
    return code;
}

int Flasher::usage(const std::string& message) {
    report_.error = message;
    report_.hints.push_back(fmt::format("see `vellix {}--help`", a_.command.empty() ? "" : a_.command + " "));
    return kExitUsage;
}

int Flasher::outputProblem(const std::string& message) {
    report_.cause = "output";
    return usage(message);
}

int Flasher::run() {
    const Command& command = *findCommand(a_.command);
    const bool batch = a_.all || command.run == &Flasher::batchRun;
    if (a_.eraseTimeoutMs) limits_.eraseTimeoutMs = *a_.eraseTimeoutMs;
    // Output files are regular files: anything else is refused before
    // the device is touched (a FIFO would block the run at its end).
    if (!a_.imageOut.empty() && !batch) imageOut_.emplace(a_.imageOut);
    if (!a_.simLog.empty()) simLog_.emplace(a_.simLog);
    for (const auto* f : {&imageOut_, &simLog_})
        if (*f)
            if (const std::string e = (*f)->check(); !e.empty())
                return outputProblem(fmt::format("{}: {}; nothing was sent", f == &imageOut_ ? "--image-out" : "--sim-log", e));
    report_.window = a_.window;
    std::optional<flash::MemoryMap> map = a_.map;
    if (a_.simulate && !map) map = sim::defaultSimulatedMap();

    // The simulated device is there from the start, so that its log shows
    // that an invalid file or a dry run sends it nothing.
    ops_ = hooks_.platform != nullptr ? hooks_.platform : &host::systemBackend();
    if (a_.simulate) {
        sim_ = std::make_unique<sim::SimulatedSystem>(a_.scenario);
        ops_ = &sim_->ops();
        clock_ = sim_->clock();
    }
    // A simulated device that keeps no real time passes its waits at once.
    if (!a_.simulate || a_.scenario.realtime) ops_ = &stoppable_.emplace(*ops_);

    report_.reached.started = true;
    // The file is read and checked in full before any device is looked at;
    // neither an invalid file nor a dry run creates or changes the image file.
    if (command.file != nullptr && !loadFile(map ? &*map : nullptr))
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

    if (batch) return batchRun();
    int code = command.oneDevice ? withDevice(command.run) : (this->*command.run)();
    if (observer_) observer_->settle();
    if (a_.simulate) code = writeSimulationFiles(code, opened_);
    return code;
}

flash::Session& Flasher::session() {
    if (session_) return *session_;
    observer_.emplace(console_, clock_);
    // Only real time can be slow: the simulated device's, unless paced, passes at once.
    if (!a_.quiet && (!a_.simulate || a_.scenario.realtime))
        observer_->watchReplies(limits_.eraseTimeoutMs, limits_.readTimeoutMs);
    session_.emplace(*ops_, limits_, clock_, &*observer_, &stopRequested());
    session_->setDeviceId(a_.id);
    return *session_;
}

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
