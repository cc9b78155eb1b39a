#include "cli/arguments.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "cli/text.h"

#ifndef VELLIX_VERSION
#define VELLIX_VERSION "0.0.0"
#endif

namespace vellix::cli {

const std::vector<std::string> kCommands = {"list", "status", "version", "erase", "flash", "station", "run"};

namespace {

#if defined(_WIN32)
#define VELLIX_STOP_CODES "        130 Ctrl-C, 149 Ctrl-Break, 129 the console closed\n"
#else
#define VELLIX_STOP_CODES "        130 SIGINT (Ctrl-C), 143 SIGTERM, 129 SIGHUP\n"
#endif

const char* kFooter =
    "Options go before or after the command; `vellix COMMAND --help` lists the\n"
    "options of one command.\n"
    "\n"
    "Exit codes:\n"
    "  0    success (flash --all, station: every board passed)\n"
    "  1    the device refused: the erase or a record was not acknowledged\n"
    "  2    bad usage, an invalid HEX file or one without data, an output file\n"
    "       that cannot be written, or several devices present without --first\n"
    "  3    no device (after --wait), or one that is present but not accessible\n"
    "  4    a transfer failed or timed out, or the device left\n"
    "  128+N stopped by signal N between two exchanges, the link closed and the\n"
    "       last acknowledged record named:\n" VELLIX_STOP_CODES
    "flash --all and station: the most serious of the boards' codes, in the\n"
    "       order 128+N, 4, 1, 3; Ctrl-C between a station's boards ends it with\n"
    "       its tally and the boards' code\n"
    "\n"
    "The whole HEX file is checked before the device is touched. The protocol has\n"
    "no read-back: the device's flash cannot be verified from the host, except\n"
    "under --simulate, where the simulated flash is compared with the image.\n";

const char* kCommandFooter = "Exit codes and more: vellix --help.\n";

const char* kGeneral = "Options";
const char* kDevice = "Device";
const char* kFlashGroup = "Flash";
const char* kSimulation = "Simulation";

std::size_t distance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The nearest of `names` to a mistyped one, when it is near enough.
std::string nearest(const std::string& typed, const std::vector<std::string>& names) {
    std::string best;
    std::size_t bestDistance = 3;
    for (const std::string& n : names) {
        const std::size_t d = distance(typed, n);
        if (d < bestDistance) best = n, bestDistance = d;
    }
    return best;
}

std::string commandList() {
    std::string out;
    for (const std::string& c : kCommands) out += (out.empty() ? "" : ", ") + c;
    return out;
}

// The options, each on every command it applies to and, when it applies to
// more than one, before the command too.
class Options {
public:
    Options(CLI::App& app, std::map<std::string, CLI::App*> commands) : app_(app), commands_(std::move(commands)) {}

    // `on`: the commands; empty for all of them.
    void value(const std::string& name, std::string& to, const std::string& description, const std::string& type,
               const char* group, std::vector<std::string> on = {}) {
        for (CLI::App* a : targets(on)) add(name, a, a->add_option(name, to, description)->type_name(type)->group(group));
        values_.emplace_back(name, &to);
        on_[name] = std::move(on);
    }
    void flag(const std::string& name, bool& to, const std::string& description, const char* group,
              std::vector<std::string> on = {}) {
        for (CLI::App* a : targets(on)) add(name, a, a->add_flag(name, to, description)->group(group));
        on_[name] = std::move(on);
    }

    // An option given that `command` does not take (given before the
    // command, where each command's options are taken), or a value option
    // given an empty value: what to refuse, or empty.
    std::string misplaced(const std::string& command) const {
        for (const auto& [name, on] : on_)
            if (given(name) && !on.empty() && std::find(on.begin(), on.end(), command) == on.end())
                return fmt::format("{} is not an option of `vellix {}`", name.substr(name.rfind(',') + 1), command);
        for (const auto& [name, to] : values_)
            if (given(name) && to->empty()) return name + " needs a value";
        return {};
    }
    // Taken, but not shown.
    // Given any number of times.
    void values(const std::string& name, std::vector<std::string>& to, const std::string& description,
                const std::string& type, const char* group) {
        for (CLI::App* a : targets({})) add(name, a, a->add_option(name, to, description)->type_name(type)->group(group));
        on_[name] = {};
    }
    void hiddenValue(const std::string& name, std::string& to) {
        for (CLI::App* a : targets({})) add(name, a, a->add_option(name, to)->group(""));
        hidden_.push_back(name);
    }

    // The simulated device's options, but --simulate itself, go to a help
    // of their own (--help-simulate): without them the help of a real
    // flash fits a screen. They are taken as before, and suggested.
    void hideSimulation() {
        for (auto& [name, options] : options_)
            for (auto& [owner, o] : options)
                if (o->get_group() == kSimulation && name != "--simulate") o->group("");
    }
    // The program's own options of the simulated device, in order, for
    // their help (a hidden option has no name to show: before hiding).
    std::vector<const CLI::Option*> simulationOptions() const {
        std::vector<const CLI::Option*> out;
        for (const CLI::Option* o : declared_)
            if (o->get_group() == kSimulation) out.push_back(o);
        return out;
    }

    bool given(const std::string& name) const {
        const auto it = options_.find(name);
        if (it == options_.end()) return false;
        return std::any_of(it->second.begin(), it->second.end(), [](const auto& o) { return o.second->count() > 0; });
    }
    // The names of the options of `command` (of the program itself when
    // empty), for suggestions.
    std::vector<std::string> namesOf(const std::string& command) const {
        std::vector<std::string> names;
        for (const auto& [name, options] : options_)
            for (const auto& [owner, o] : options)
                if (std::find(hidden_.begin(), hidden_.end(), name) == hidden_.end() &&
                    owner == (command.empty() ? &app_ : commands_.at(command))) {
                    std::stringstream in(name);
                    for (std::string part; std::getline(in, part, ',');) names.push_back(part);
                }
        return names;
    }
    std::vector<std::string> namesStartingWith(const std::string& prefix) const {
        std::vector<std::string> names;
        for (const auto& [name, options] : options_)
            if (name.rfind(prefix, 0) == 0) names.push_back(name);
        return names;
    }

private:
    std::vector<CLI::App*> targets(const std::vector<std::string>& on) {
        std::vector<CLI::App*> out;
        if (on.size() != 1) out.push_back(&app_);
        for (const auto& [name, command] : commands_)
            if (on.empty() || std::find(on.begin(), on.end(), name) != on.end()) out.push_back(command);
        return out;
    }
    void add(const std::string& name, CLI::App* owner, CLI::Option* o) {
        options_[name].emplace_back(owner, o);
        if (owner == &app_) declared_.push_back(o);
    }

    CLI::App& app_;
    std::map<std::string, CLI::App*> commands_;
    std::map<std::string, std::vector<std::string>> on_;  // the commands each option applies to; empty: all
    std::vector<std::pair<std::string, std::string*>> values_;
    std::map<std::string, std::vector<std::pair<CLI::App*, CLI::Option*>>> options_;
    std::vector<const CLI::Option*> declared_;  // the program's own, in order
    std::vector<std::string> hidden_;  // taken, never shown nor suggested
};

const char* kSimulationFooter =
    "--sim-board N:SET gives board N of --sim-devices its own settings, SET a\n"
    "comma-separated list of: port=NAME, plugged=FROM-UNTIL[+FROM-UNTIL...] (ms\n"
    "of its time; UNTIL left out: it stays), silent-after=N, refuse-record=N,\n"
    "unplug-after=N, back-after-run=MS, inaccessible. Eight boards, the second\n"
    "refusing its fifth record:\n"
    "  vellix --simulate --sim-devices 8 --sim-board 2:refuse-record=5 \\\n"
    "         flash --all FILE\n";

// `vellix --help-simulate`: the simulated device's options alone.
std::string simulationHelp(const CLI::App& app, const Options& o) {
    std::string text =
        "vellix --simulate: every command against a built-in simulated device, not\n"
        "hardware: the same bootloader, strict, in memory, on a clock of its own\n\n"
        "Usage: vellix --simulate [OPTIONS] COMMAND ...\n\n";
    const auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(app.get_formatter());
    if (formatter) text += formatter->make_group(kSimulation, false, o.simulationOptions());
    return text + "\n" + kSimulationFooter + "\n" + kCommandFooter;
}

bool present(int argc, const char* const* argv, std::initializer_list<const char*> names) {
    for (int i = 1; i < argc; ++i)
        for (const char* n : names)
            if (std::string(argv[i]) == n) return true;
    return false;
}

// What CLI11 refused, in this program's words.
std::string parseErrorText(const CLI::ParseError& e, const std::string& command) {
    const std::string what = e.what();
    if (e.get_name() == "RequiredError" && (command == "flash" || command == "station"))
        return fmt::format("{0} needs a FILE: vellix {0} FILE", command);
    if (e.get_name() == "ArgumentMismatch") {
        // "--wait: 1 required SECONDS missing"
        const std::size_t colon = what.find(':');
        if (colon != std::string::npos && what.find("missing") != std::string::npos)
            return fmt::format("{} needs a value", what.substr(0, colon));
    }
    return what;
}

}  // namespace

ParsedCommandLine parseCommandLine(int argc, const char* const* argv, std::FILE* out) {
    ParsedCommandLine result;
    Args& a = result.args;
    // `vellix help [COMMAND]` is `vellix [COMMAND] --help`.
    std::vector<const char*> given(argv, argv + argc);
    if (given.size() >= 2 && std::string(given[1]) == "help") {
        given.erase(given.begin() + 1);
        given.push_back("--help");
    }

    CLI::App app{"vellix: flash Intel HEX files into a USB HID device's bootloader (04D8:003C)", "vellix"};
    // Options are --name only, everywhere: a path may begin with '/'.
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", "vellix " VELLIX_VERSION, "Print the version and exit");
    app.set_help_flag("-h,--help", "Print this help and exit");
    app.require_subcommand(0, 1);
    app.get_formatter()->label("SUBCOMMAND", "COMMAND");
    app.get_formatter()->label("SUBCOMMANDS", "COMMANDS");
    app.get_formatter()->label("Subcommands", "Commands");
    app.get_formatter()->label("Positionals", "Arguments");
    app.allow_extras();
    app.footer(kFooter);

    std::map<std::string, CLI::App*> commands;
    const auto command = [&](const std::string& name, const std::string& description) {
        CLI::App* c = app.add_subcommand(name, description);
        c->allow_extras();
        c->fallthrough();
        c->set_help_flag("-h,--help", "Print this help and exit");
        c->footer(kCommandFooter);
        commands[name] = c;
        return c;
    };
    command("list", "List every device present, with its path and port");
    command("status", "List the devices present; read the version");
    command("version", "Read the bootloader's version bytes");
    command("erase", "Erase the application flash");
    CLI::App* flash = command("flash", "Check FILE, erase, program it, read the version");
    CLI::App* station = command("station", "Flash FILE into each board as it is plugged in");
    command("run", "Start the application");
    app.set_help_all_flag("--help-all", "Print the help of every command and exit");
    // Answered before parsing; declared so that it is shown and taken.
    bool simulationHelpFlag = false;
    app.add_flag("--help-simulate", simulationHelpFlag, "Print the simulated device's options and exit");
    flash->add_option("FILE", a.file, "Intel HEX file (raw with --base; - reads stdin)")
        ->required()
        ->type_name("");
    station->add_option("FILE", a.file, "Intel HEX file (raw with --base)")->required()->type_name("");

    Options o(app, commands);
    o.flag("--json", a.json, "Print one JSON object describing the run on stdout", kGeneral);
    o.flag("-q,--quiet", a.quiet, "Print nothing but errors", kGeneral);
    o.flag("-v,--verbose", a.verbose, "Trace every frame sent (>) and received (<)", kGeneral);

    const std::vector<std::string> oneDevice = {"status", "version", "erase", "flash", "run"};
    o.value("--wait", a.wait, "Wait up to SECONDS for a device to appear", "SECONDS", kDevice);
    o.value("--device", a.device, "Its path, port or number as `vellix list` gives", "DEVICE", kDevice,
            oneDevice);
    o.flag("--first", a.first, "With several devices present, take the first", kDevice, oneDevice);
    o.value("--id", a.id, "Devices that read as VID:PID (default 04D8:003C)", "VID:PID", kDevice);
    o.value("--erase-timeout", a.eraseTimeout, "Allow the erase SECONDS (default 60)", "SECONDS", kDevice,
            {"flash", "erase"});
    std::string oldTimeout;
    o.hiddenValue("--timeout", oldTimeout);
    o.value("--map", a.map, "The device's memory, e.g. 0x1D000000:512K", "BASE:SIZE", kDevice);

    const std::vector<std::string> flashOnly = {"flash", "station"};
    o.value("--base", a.base, "Raw binary FILE: its first byte goes to ADDRESS", "ADDRESS", kFlashGroup,
            flashOnly);
    o.value("--sha256", a.sha256, "Refuse FILE unless its SHA-256 is HEX", "HEX", kFlashGroup, flashOnly);
    o.flag("--no-erase", a.noErase, "Do not erase first", kFlashGroup, flashOnly);
    o.flag("--run", a.run, "Start the application when done", kFlashGroup, flashOnly);
    o.flag("--dry-run", a.dryRun, "Check FILE, show what would be sent; no device", kFlashGroup, {"flash"});
    o.flag("--all", a.all, "Flash every device present, all at once", kFlashGroup, {"flash"});
    const char* kStation = "Station";
    o.value("--count", a.count, "Stop after N boards (default: at Ctrl-C)", "N", kStation, {"station"});
    o.value("--log", a.log, "Append a JSON line per board to FILE, synced", "FILE", kStation, {"station"});
    o.flag("--pack", a.pack, "Rebuild the records to fill every frame", kFlashGroup, flashOnly);
    o.value("--window", a.window, "Keep up to N requests in flight (1 to 16)", "N", kFlashGroup, flashOnly);
    o.flag("--skip-blank", a.skipBlank, "Leave out 0xFF data the erase leaves (needs --map)", kFlashGroup,
           flashOnly);

    o.flag("--simulate", a.simulate, "Use a simulated device; see --help-simulate", kSimulation);
    o.value("--image-out", a.imageOut, "Write the simulated flash to FILE (HEX, *.bin raw)", "FILE", kSimulation);
    o.value("--sim-log", a.simLog, "Write the device's command log to FILE (JSON)", "FILE", kSimulation);
    o.value("--sim-version", a.simVersion, "Version bytes it reports, e.g. 1.2 or 3.1.4", "X.Y[.Z]", kSimulation);
    o.value("--sim-devices", a.simDevices, "Number of devices present (default 1)", "N", kSimulation);
    o.value("--sim-id", a.simId, "They read as VID:PID (default: as --id)", "VID:PID", kSimulation);
    o.value("--sim-appear-after", a.simAppearMs, "They appear only after MS milliseconds", "MS", kSimulation);
    o.flag("--sim-inaccessible", a.simInaccessible, "Present, but this user may not open it", kSimulation);
    o.value("--sim-silent-after", a.simSilentAfter, "Falls silent after N records (0: at once)", "N", kSimulation);
    o.value("--sim-refuse-record", a.simRefuseRecord, "Refuses the Nth record (from 1)", "N", kSimulation);
    o.value("--sim-unplug-after", a.simUnplugAfter, "Is unplugged after N records (from 1)", "N", kSimulation);
    o.value("--sim-interrupt-after", a.simInterruptAfter, "Ctrl-C comes after the Nth record (from 1)", "N",
            kSimulation);
    o.value("--sim-erase-ms", a.simEraseMs, "The erase takes MS milliseconds (default 1000)", "MS", kSimulation);
    o.value("--sim-reply-ms", a.simReplyMs, "Every reply takes MS milliseconds more (default 0)", "MS", kSimulation);
    o.value("--sim-program-us", a.simProgramUs, "Programming takes US per 4 bytes (default 20)", "US", kSimulation);
    o.value("--sim-frame-us", a.simFrameUs, "A USB frame lasts US microseconds (default 1000)", "US", kSimulation);
    o.flag("--sim-drop-while-busy", a.simDropWhileBusy, "No flow control: loses a report sent while busy",
           kSimulation);
    o.values("--sim-board", a.simBoards, "Board N: its port, plug times, faults", "N:SET", kSimulation);
    o.value("--sim-interrupt-at", a.simInterruptAtMs, "Ctrl-C comes at MS milliseconds of its time", "MS",
            kSimulation);
    o.flag("--sim-realtime", a.simRealtime, "Keep the device's time in real time, not instantly", kSimulation);

    // --help, --version: as text, or for the caller to give as JSON.
    const auto printed = [&](const std::string& text, bool help) {
        result.outcome = ParsedCommandLine::Outcome::Printed;
        a.json = present(argc, argv, {"--json"});
        if (a.json)
            result.printed = help ? text : std::string();
        else
            writeText(out, text);
        return result;
    };
    if (present(static_cast<int>(given.size()), given.data(), {"--help-simulate"}))
        return printed(simulationHelp(app, o), true);
    o.hideSimulation();

    const auto refuse = [&](std::string error, std::vector<std::string> hints = {}) {
        result.outcome = ParsedCommandLine::Outcome::Refused;
        result.error = std::move(error);
        result.hints = std::move(hints);
        return result;
    };
    const auto named = [&] {
        if (!app.get_subcommands().empty()) return app.get_subcommands().front()->get_name();
        for (std::size_t i = 1; i < given.size(); ++i)
            if (std::find(kCommands.begin(), kCommands.end(), given[i]) != kCommands.end()) return std::string(given[i]);
        return std::string();
    };

    try {
        app.parse(static_cast<int>(given.size()), given.data());
    } catch (const CLI::ParseError& e) {
        std::ostringstream help, err;
        const int code = app.exit(e, help, err);
        if (code == 0) {  // --help, --version
            a.command = app.get_subcommands().empty() ? std::string() : app.get_subcommands().front()->get_name();
            return printed(help.str(), e.get_name() != "CallForVersion");
        }
        a.command = named();
        a.json = present(argc, argv, {"--json"});
        a.quiet = present(argc, argv, {"-q", "--quiet"});
        return refuse(parseErrorText(e, a.command),
                      {fmt::format("see `vellix {}--help`", a.command.empty() ? "" : a.command + " ")});
    }

    a.command = named();
    const std::vector<std::string> extras = app.remaining(true);
    // The command whose own option `name` is, if any.
    const auto ownerOf = [&](const std::string& name) {
        for (const std::string& c : kCommands) {
            const std::vector<std::string> names = o.namesOf(c);
            if (std::find(names.begin(), names.end(), name) != names.end()) return c;
        }
        return std::string();
    };
    if (a.command.empty()) {
        for (const std::string& x : extras) {
            if (x.size() < 2 || x[0] != '-') continue;
            const std::string name = x.substr(0, x.find('='));
            if (const std::string owner = ownerOf(name); !owner.empty())
                return refuse(fmt::format("no command given; {} is an option of `vellix {}`", name, owner),
                              {fmt::format("see `vellix {} --help`", owner)});
            std::vector<std::string> names = o.namesOf("");
            names.insert(names.end(), {"--version", "--help", "--help-all"});
            // -V is --version to most programs.
            const std::string guess = name == "-V" ? "--version" : nearest(name, names);
            return refuse(fmt::format("{} is not an option of vellix{}", name,
                                      guess.empty() ? "" : "; did you mean " + guess + "?"),
                          {"the commands: " + commandList() + "; see `vellix --help`"});
        }
        for (const std::string& x : extras)
            if (x.empty() || x[0] != '-') {
                const std::string guess = nearest(x, kCommands);
                return refuse(fmt::format("{} is not a command{}", x, guess.empty() ? "" : "; did you mean " + guess + "?"),
                              {"the commands: " + commandList() + "; see `vellix --help`"});
            }
        return refuse("no command given", {"the commands: " + commandList() + "; see `vellix --help`"});
    }
    for (const std::string& x : extras) {
        if (x.size() > 1 && x[0] == '-') {
            const std::string name = x.substr(0, x.find('='));
            // Taken only after the command: here, it came before it.
            if (ownerOf(name) == a.command)
                return refuse(fmt::format("{0} goes after the command: vellix {1} {0} ...", name, a.command),
                              {fmt::format("see `vellix {} --help`", a.command)});
            const std::string guess = nearest(name, o.namesOf(a.command));
            return refuse(fmt::format("{} is not an option of `vellix {}`{}", name, a.command,
                                      guess.empty() ? "" : "; did you mean " + guess + "?"),
                          {fmt::format("see `vellix {} --help`", a.command)});
        }
        return refuse(a.command == "flash" || a.command == "station"
                          ? fmt::format("{} takes one FILE; {} is one too many", a.command, x)
                                           : fmt::format("{} takes no FILE or other argument, not {}", a.command, x),
                      {fmt::format("see `vellix {} --help`", a.command)});
    }

    if (const std::string wrong = o.misplaced(a.command); !wrong.empty())
        return refuse(wrong, {fmt::format("see `vellix {} --help`", a.command)});
    if (a.quiet && a.verbose)
        return refuse("-q (--quiet) and -v (--verbose) do not go together: choose one");
    if (o.given("--device") && a.first)
        return refuse("--device and --first do not go together: --device names the device to take");
    if (!a.simulate) {
        for (const std::string& name : o.namesStartingWith("--sim-"))
            if (o.given(name)) return refuse(name + " needs --simulate");
        if (o.given("--image-out")) return refuse("--image-out needs --simulate");
    }
    if (o.given("--timeout") && !o.given("--erase-timeout")) {
        a.eraseTimeout = oldTimeout;
        a.eraseTimeoutName = "--timeout";
    }
    return result;
}

}  // namespace vellix::cli
