/*
 * Turns argv into a ParsedCommandLine: arguments to run with, text to print, or a refusal with
 * hints. The options are declared on a CLI11 app, most of them as text with a Check attached, a
 * function that stores the value through a reference and answers with an error, or with an empty
 * string when it took the text. CLI11 is set to collect what it does not know instead of failing,
 * so that leftOver can word those refusals; refusedOptions then judges the options, first one by
 * one and then against each other. What depends on the whole line waits in Later until
 * refusedTogether moves it into the scenario.
 */
#include "cli/arguments.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "cli/commands.h"
#include "cli/numbers.h"
#include "cli/options.h"
#include "cli/sim_options.h"
#include "cli/text.h"

#ifndef VELLIX_VERSION
// Used when the build defines no version. It has to be a string literal, since declareProgram
// joins it to "vellix " by placing the two side by side.
#define VELLIX_VERSION "0.0.0"
#endif

namespace vellix::cli {

namespace {

#if defined(_WIN32)
// A macro and not a constant, so that the preprocessor can splice the platform's line into the
// middle of the kFooter literal. The numbers are 128 plus the signal's: Ctrl-C is signal 2, hence
// 130.
#define VELLIX_STOP_CODES "        130 Ctrl-C, 149 Ctrl-Break, 129 the console closed\n"
#else
#define VELLIX_STOP_CODES "        130 SIGINT (Ctrl-C), 143 SIGTERM, 129 SIGHUP\n"
#endif

// Part of the program's contract: scripts rely on these exit codes, so this text has to change
// together with the code that returns them.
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

// Seconds fit the link's 32-bit millisecond limits; a day is more than any wait needs.
constexpr double kMaxSeconds = 86400;
// One day, as kMaxSeconds is. Options that are stored in microseconds multiply it by 1000, which
// gives 86,400,000,000 and no longer fits 32 bits.
constexpr std::uint64_t kMaxMs = 86'400'000;
constexpr std::uint64_t kMaxFrameUs = 1'000'000;  // the simulated device's frame and word times
constexpr std::uint64_t kMaxWindow = 16;  // requests in flight: a device holds one, a host a few
// Also the largest value that the 32-bit counters filled by whole() can take, so its cast loses
// nothing.
constexpr std::uint64_t kMaxCount = 0xFFFFFFFF;  // records are counted in 32 bits

// The edit distance of two words: the fewest letters inserted, removed or replaced to turn one
// into the other. It keeps a single row of the usual table, so the memory grows with b alone.
// "flsh" to "flash" is 1, a letter inserted; "flahs" to "flash" is 2, since two swapped letters
// count as two replacements.
std::size_t distance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    // Turning an empty prefix of a into the first j letters of b takes j insertions.
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // The row is overwritten in place, so the value up and to the left has to be saved before
        // it is lost; it starts as the old row[0].
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            // The three candidates are: drop a letter of a (the old row[j]), insert a letter of b
            // (row[j - 1], already of this row), or go on from the diagonal, which is free when
            // the letters match.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The nearest of `names` to a mistyped one, when it is near enough.
std::string nearest(const std::string& typed, const std::vector<std::string>& names) {
    std::string best;
    // One more than the largest distance accepted: a name 2 edits away is still offered, one 3
    // away is not, and the answer is then empty. The comparison below is strict, so of equally
    // near names the first in the list wins.
    std::size_t bestDistance = 3;
    for (const std::string& n : names) {
        const std::size_t d = distance(typed, n);
        if (d < bestDistance) best = n, bestDistance = d;
    }
    return best;
}


std::string commandList() {
    std::string out;
    for (const Command& c : commands()) out += (out.empty() ? "" : ", ") + std::string(c.name);
    return out;
}

// In the table's order, which decides between equally near guesses and which command leftOver
// names as an option's owner.
std::vector<std::string> commandNames() {
    std::vector<std::string> names;
    for (const Command& c : commands()) names.emplace_back(c.name);
    return names;
}

// ---- the checks: an option's text into what the run uses ---------------------

// A whole number in [min, max] into `to`.
template <class T>
Check whole(const char* name, std::uint64_t min, std::uint64_t max, T& to) {
    // The name and the limits are copied into the check, but the target is held by reference: it
    // has to outlive the check. T is an optional, so a value that was not given stays distinct
    // from 0, and a refused text leaves the target as it was.
    return [=, &to](const std::string& text) {
        const auto v = parseWhole(text, min, max);
        if (!v) return fmt::format("{} takes a whole number from {} to {}, not {}", name, min, max, text);
        to = static_cast<typename T::value_type>(*v);
        return std::string();
    };
}

// A whole number in [min, max], times `scale`, into `to` itself.
template <class T>
Check wholeValue(const char* name, std::uint64_t min, std::uint64_t max, T& to, std::uint64_t scale = 1) {
    // Borrows the parsing and the message of whole() through a local optional, which is fine
    // because that inner check runs at once and is then dropped. The limits apply before scaling,
    // so the message speaks in the user's unit: --sim-erase-ms 250 with a scale of 1000 stores
    // 250000, and the error would still name milliseconds.
    return [=, &to](const std::string& text) {
        std::optional<std::uint64_t> v;
        std::string e = whole(name, min, max, v)(text);
        if (v) to = static_cast<T>(*v * scale);
        return e;
    };
}

std::optional<double> seconds(const std::string& text) { return parseSeconds(text, kMaxSeconds); }

std::string notSeconds(const std::string& name, const std::string& text) {
    return fmt::format("{} takes seconds from 0 to {:g}, e.g. 2.5, not {}", name, kMaxSeconds, text);
}

// The erase's time limit, under its name as given: no time at all would fail every erase.
Check eraseTimeout(const char* name, Args& a) {
    return [name, &a](const std::string& text) {
        const auto v = seconds(text);
        if (!v) return notSeconds(name, text);
        // The limit is kept in whole milliseconds and the cast below cuts off the rest: 2.5
        // becomes 2500, but 0.0004 would become 0. The largest value, 86400 seconds, gives
        // 86,400,000, well within 32 bits.
        if (*v < 0.001)
            return fmt::format("{} takes seconds above 0, at most {:g}, e.g. 90, not {}", name, kMaxSeconds, text);
        a.eraseTimeoutMs = static_cast<std::uint32_t>(*v * 1000);
        return std::string();
    };
}

Check deviceId(const char* name, DeviceId& to) {
    return [name, &to](const std::string& text) {
        const auto id = parseDeviceId(text);
        if (!id) return fmt::format("{} takes VID:PID, each in hexadecimal, e.g. 04D8:003C, not {}", name, text);
        to = *id;
        return std::string();
    };
}

// Reads "1.2" as {1, 2} and "3.1.4" as {3, 1, 4}; a single number or four of them give nothing.
std::optional<std::vector<std::uint8_t>> parseVersion(const std::string& text) {
    std::vector<std::uint8_t> out;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, '.')) {
        // At most three digits and nothing else, checked before std::stoi, which would throw on an
        // empty or non-numeric part and on one too large for an int. 256 to 999 pass here and fail
        // the range check that follows.
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos) return {};
        const int v = std::stoi(part);
        if (v > 255) return {};
        out.push_back(static_cast<std::uint8_t>(v));
    }
    if (out.size() != 2 && out.size() != 3) return {};
    return out;
}

// What the options give that only the whole command line tells: the
// simulated boards need the number of devices, wherever it was given.
struct Later {
    // Left empty when the option is absent, which refusedTogether treats differently from a
    // number: without one, --sim-board may add devices, with one it may not.
    std::optional<std::uint32_t> simDevices;
    // Empty means that the simulated devices read as whatever --id says, which may come later on
    // the line.
    std::optional<DeviceId> simId;
    // The number counts from 1. The text is kept beside it so that a refusal found later can quote
    // what was typed.
    std::vector<std::pair<std::string, std::pair<std::uint32_t, sim::BoardSettings>>> boards;  // as given, and read
    bool simDropWhileBusy = false;
};

// A name taken as it is: the run looks for the device, or checks the file, itself.
Check name(std::string& to) {
    return [&to](const std::string& text) {
        to = text;
        return std::string();
    };
}

// The checks made here, and in the two functions after it, hold references into the Args, so that
// object has to stay in place until they have run.
void declareDevice(Options& o, Args& a) {
    const std::vector<std::string> oneDevice = {"status", "version", "erase", "flash", "run"};
    o.value("--wait", "Wait up to SECONDS for a device to appear", "SECONDS", kDevice, [&a](const std::string& text) {
        const auto v = seconds(text);
        if (!v) return notSeconds("--wait", text);
        a.waitSeconds = *v;
        return std::string();
    });
    o.value("--device", "Its path, port or number as `vellix list` gives", "DEVICE", kDevice, name(a.device), oneDevice);
    o.flag("--first", a.first, "With several devices present, take the first", kDevice, oneDevice);
    o.value("--id", "Devices that read as VID:PID (default 04D8:003C)", "VID:PID", kDevice, deviceId("--id", a.id));
    o.value("--erase-timeout", "Allow the erase SECONDS (default 60)", "SECONDS", kDevice,
            eraseTimeout("--erase-timeout", a), {"flash", "erase"});
    // The old name, when the new one is not given.
    o.hiddenValue("--timeout", [&o, &a](const std::string& text) {
        // Both names write the same field. With both on the line the old one is neither stored nor
        // checked, so the result does not depend on their order.
        return o.given("--erase-timeout") ? std::string() : eraseTimeout("--timeout", a)(text);
    });
    o.value("--map", "The device's memory, e.g. 0x1D000000:512K", "BASE:SIZE", kDevice, [&a](const std::string& text) {
        a.map = parseMemoryMap(text);
        // Kept as typed, because refusedTogether quotes it when the map turns out too large for a
        // simulated device.
        a.mapText = text;
        if (!a.map)
            return "--map takes BASE:SIZE, e.g. 0x1D000000:512K (SIZE in bytes, K, M or G), within 32-bit addresses, "
                   "not " + text;
        return std::string();
    });
}

void declareFlash(Options& o, Args& a) {
    const std::vector<std::string> flashOnly = {"flash", "station"};
    o.value("--base", "Raw binary FILE: its first byte goes to ADDRESS", "ADDRESS", kFlashGroup,
            [&a](const std::string& text) {
                // The upper limit is the highest 32-bit address, so the cast below cannot change
                // the value.
                const auto base = parseWhole(text, 0, 0xFFFFFFFF);
                if (!base)
                    return "--base takes the address of the image's first byte, within 32 bits, e.g. 0x1D000000, "
                           "not " + text;
                a.base = static_cast<std::uint32_t>(*base);
                return std::string();
            },
            flashOnly);
    o.value("--sha256", "Refuse FILE unless its SHA-256 is HEX", "HEX", kFlashGroup,
            [&a](const std::string& text) {
                a.sha256 = digest::parseSha256(text);
                if (a.sha256) return std::string();
                // Quotes the text while it is short enough to read, which covers a hash with a few
                // digits too many; beyond 80 characters only its length is given.
                return fmt::format("--sha256 takes the 64 hex digits that sha256sum prints for the file, not {}",
                                   text.size() <= 80 ? text : fmt::format("a text of {} characters", text.size()));
            },
            flashOnly);
    o.flag("--no-erase", a.noErase, "Do not erase first", kFlashGroup, flashOnly);
    o.flag("--run", a.run, "Start the application when done", kFlashGroup, flashOnly);
    o.flag("--dry-run", a.dryRun, "Check FILE, show what would be sent; no device", kFlashGroup, {"flash"});
    o.flag("--all", a.all, "Flash every device present, all at once", kFlashGroup, {"flash"});
    o.value("--count", "Stop after N boards (default: at Ctrl-C)", "N", kStation, whole("--count", 1, kMaxCount, a.count),
            {"station"});
    o.value("--log", "Append a JSON line per board to FILE, synced", "FILE", kStation, name(a.log), {"station"});
    o.flag("--pack", a.pack, "Rebuild the records to fill every frame", kFlashGroup, flashOnly);
    // Unlike --count, this has no "not given" state: without the option the default in Args
    // stands.
    o.value("--window", "Keep up to N requests in flight (1 to 16)", "N", kFlashGroup,
            wholeValue("--window", 1, kMaxWindow, a.window), flashOnly);
    o.flag("--skip-blank", a.skipBlank, "Leave out 0xFF data the erase leaves (needs --map)", kFlashGroup, flashOnly);
}

void declareSimulation(Options& o, Args& a, Later& later) {
    // These two only shorten the names. The checks bind to the fields of a.scenario themselves, so
    // they remain valid after this function returns.
    sim::Scenario& s = a.scenario;
    sim::UsbTiming& usb = s.usb;
    o.flag("--simulate", a.simulate, "Use a simulated device; see --help-simulate", kSimulation);
    o.value("--image-out", "Write the simulated flash to FILE (HEX, *.bin raw)", "FILE", kSimulation, name(a.imageOut));
    o.value("--sim-log", "Write the device's command log to FILE (JSON)", "FILE", kSimulation, name(a.simLog));
    o.value("--sim-version", "Version bytes it reports, e.g. 1.2 or 3.1.4", "X.Y[.Z]", kSimulation,
            [&s](const std::string& text) {
                const auto v = parseVersion(text);
                if (!v) return std::string("--sim-version takes two or three numbers 0..255, e.g. 1.2 or 3.1.4");
                s.version = *v;
                return std::string();
            });
    // 0 is allowed and stands for no device present. The number goes to Later and not straight
    // into the scenario, because it has to be weighed against --map and --sim-board first.
    o.value("--sim-devices", "Number of devices present (default 1)", "N", kSimulation,
            whole("--sim-devices", 0, sim::kMaxSimulatedDevices, later.simDevices));
    o.value("--sim-id", "They read as VID:PID (default: as --id)", "VID:PID", kSimulation,
            [&later](const std::string& text) {
                // The check writes into a local id that is copied on success, so a refused text
                // leaves simId empty instead of half set.
                DeviceId id{};
                const std::string e = deviceId("--sim-id", id)(text);
                if (e.empty()) later.simId = id;
                return e;
            });
    o.value("--sim-appear-after", "They appear only after MS milliseconds", "MS", kSimulation,
            wholeValue("--sim-appear-after", 0, kMaxMs, s.appearAfterMs));
    o.flag("--sim-inaccessible", s.inaccessible, "Present, but this user may not open it", kSimulation);
    // From 0, where the options below count from 1: 0 is a meaningful value here, told from "not
    // given" by the optional.
    o.value("--sim-silent-after", "Falls silent after N records (0: at once)", "N", kSimulation,
            whole("--sim-silent-after", 0, kMaxCount, s.silentAfter));
    o.value("--sim-refuse-record", "Refuses the Nth record (from 1)", "N", kSimulation,
            whole("--sim-refuse-record", 1, kMaxCount, s.refuseRecord));
    o.value("--sim-unplug-after", "Is unplugged after N records (from 1)", "N", kSimulation,
            whole("--sim-unplug-after", 1, kMaxCount, s.unplugAfter));
    o.value("--sim-interrupt-after", "Ctrl-C comes after the Nth record (from 1)", "N", kSimulation,
            whole("--sim-interrupt-after", 1, kMaxCount, s.interruptAfter));
    o.value("--sim-erase-ms", "The erase takes MS milliseconds (default 1000)", "MS", kSimulation,
            wholeValue("--sim-erase-ms", 0, kMaxMs, usb.eraseUs, 1000));
    o.value("--sim-reply-ms", "Every reply takes MS milliseconds more (default 0)", "MS", kSimulation,
            wholeValue("--sim-reply-ms", 0, kMaxMs, usb.commandUs, 1000));
    o.value("--sim-program-us", "Programming takes US per 4 bytes (default 20)", "US", kSimulation,
            wholeValue("--sim-program-us", 0, kMaxFrameUs, usb.programUsPer4Bytes));
    o.value("--sim-frame-us", "A USB frame lasts US microseconds (default 1000)", "US", kSimulation,
            wholeValue("--sim-frame-us", 1, kMaxFrameUs, usb.frameUs));
    // The option says what goes wrong, while the scenario stores whether flow control works, so
    // refusedTogether inverts it.
    o.flag("--sim-drop-while-busy", later.simDropWhileBusy, "No flow control: loses a report sent while busy",
           kSimulation);
    // May be given several times, and each board is appended in the order typed. Nothing is
    // compared with the number of devices yet.
    o.values("--sim-board", "Board N: its port, plug times, faults", "N:SET", kSimulation,
             [&later](const std::string& text) {
                 std::string error;
                 const auto board = parseSimBoard(text, error);
                 if (board) later.boards.emplace_back(text, *board);
                 // Empty when the text was read, since parseSimBoard is handed an empty string to
                 // put its complaint in.
                 return error;
             });
    o.value("--sim-interrupt-at", "Ctrl-C comes at MS milliseconds of its time", "MS", kSimulation,
            whole("--sim-interrupt-at", 0, kMaxMs, s.interruptAtMs));
    o.flag("--sim-realtime", s.realtime, "Keep the device's time in real time, not instantly", kSimulation);
}

// What the options given refuse together (each was taken by itself).
std::string refusedTogether(Args& a, const Options& o, Later& later) {
    // The first conflict found is the one reported. A dry run touches no device, so flash --all
    // --dry-run skips the rules about several boards.
    if ((a.all || a.command == "station") && !a.dryRun) {
        const char* what = a.all ? "--all" : "station";
        if (a.first || !a.device.empty()) return fmt::format("--first and --device pick one device: not with {}", what);
        if (!a.simLog.empty()) return fmt::format("--sim-log writes one device's log: not with {}", what);
        // One name without {board} would have every board write the same file. The doubled braces
        // in the message are how fmt prints single ones.
        if (!a.imageOut.empty() && a.imageOut.find("{board}") == std::string::npos)
            return fmt::format("--image-out with {} takes a name with {{board}} in it, e.g. flash-{{board}}.hex, for "
                               "a file per board",
                               what);
        if (o.given("--wait") && !a.all) return "station waits for boards by itself: --wait is for one device";
        if (a.file == "-") return fmt::format("{} reads FILE once for every board: give a file, not -", what);
    }
    // Only what the erase covers is known to be blank afterwards.
    if (a.skipBlank && !a.map) return "--skip-blank needs --map: only the device's memory is known to be blank after the erase";
    if (a.skipBlank && a.noErase) return "--skip-blank needs the erase: without it the flash is not known to be blank";

    sim::Scenario& s = a.scenario;
    s.usb.flowControl = !later.simDropWhileBusy;
    // What follows concerns the simulation alone. Without --simulate, refusedOptions has already
    // turned away the options that need it.
    if (!a.simulate) return {};
    if (a.map && a.map->size > sim::kMaxSimulatedFlash)
        return fmt::format("--map {}: a simulated device holds at most {} MiB of flash", a.mapText,
                           sim::kMaxSimulatedFlash >> 20);
    // What one device takes: the size from --map, else that of the default map. The total is this
    // times the number of devices, in 64 bits, and a total exactly at the limit is accepted.
    const std::uint64_t flashEach = a.map ? a.map->size : sim::defaultSimulatedMap().size;
    const auto tooMuchFlash = [&](std::uint64_t devices, const char* option, const std::string& text) {
        return devices * flashEach <= sim::kMaxSimulatedFlashInAll
                   ? std::string()
                   : fmt::format("{} {}: the simulated devices would hold more than {} MiB of flash in all; give "
                                 "fewer, or a smaller --map",
                                 option, text, sim::kMaxSimulatedFlashInAll >> 20);
    };
    // Checked before the number reaches the scenario. The message names the option that asked for
    // so much, which is why the option and its text are passed in.
    if (later.simDevices)
        if (std::string e = tooMuchFlash(*later.simDevices, "--sim-devices", std::to_string(*later.simDevices));
            !e.empty())
            return e;
    // Copied here and not in the checks of --map and --id, because the simulation options may
    // stand before or after them on the line.
    s.map = a.map;
    s.id = later.simId.value_or(a.id);
    s.wholeLog = !a.simLog.empty();
    if (later.simDevices) s.devices = *later.simDevices;
    for (const auto& [text, board] : later.boards) {
        // With no --sim-devices, "--sim-board 3:refuse-record=5" raises a default of 1 device to
        // 3. With --sim-devices 2 the number is the user's own, so the same board is refused
        // below.
        if (!later.simDevices && board.first > s.devices) {
            // A board past the others adds devices up to its number.
            if (std::string e = tooMuchFlash(board.first, "--sim-board", text); !e.empty()) return e;
            s.devices = board.first;
        }
        if (board.first > s.devices)
            return fmt::format("--sim-board {}: there are only {} simulated devices", text, s.devices);
        // Grows the list to the highest board named, and boards in between keep default settings:
        // board 3 alone gives three entries, with its settings at index 2. Naming a board twice
        // replaces its earlier settings as a whole.
        if (s.boards.size() < board.first) s.boards.resize(board.first);
        s.boards[board.first - 1] = board.second;
    }
    return {};
}

void declareCommands(CLI::App& app, std::map<std::string, CLI::App*>& out, Args& a) {
    for (const Command& c : commands()) {
        CLI::App* sub = app.add_subcommand(c.name, c.summary);
        // Unknown arguments are collected instead of throwing, for leftOver to explain. The
        // fallthrough on the next line hands options that the command does not know to the
        // program, so `vellix flash --json FILE` works as well as --json in front.
        sub->allow_extras();
        sub->fallthrough();
        sub->set_help_flag("-h,--help", "Print this help and exit");
        sub->footer(kCommandFooter);
        // The commands share the one a.file, which works because at most one of them is parsed.
        // CLI11 enforces that FILE is there; parseErrorText words the failure.
        if (c.file != nullptr) sub->add_option("FILE", a.file, c.file)->required()->type_name("");
        // The app owns the subcommand, so these pointers last only as long as it does.
        out[c.name] = sub;
    }
}

// The options as given, each by itself and then together: what to refuse
// and its hints, or nothing.
std::optional<std::pair<std::string, std::vector<std::string>>> refusedOptions(Args& a, const Options& o, Later& later) {
    using Refusal = std::pair<std::string, std::vector<std::string>>;
    const std::vector<std::string> help = {fmt::format("see `vellix {} --help`", a.command)};
    // An option that does not belong to the command comes first: a complaint about its value would
    // send the user to mend something that has to go anyway.
    if (std::string wrong = o.misplaced(a.command); !wrong.empty()) return Refusal{std::move(wrong), help};
    if (a.quiet && a.verbose) return Refusal{"-q (--quiet) and -v (--verbose) do not go together: choose one", {}};
    if (o.given("--device") && a.first)
        return Refusal{"--device and --first do not go together: --device names the device to take", {}};
    if (!a.simulate) {
        // The trailing dash keeps --simulate itself out of the match. --image-out lacks the prefix
        // and is therefore tested on its own.
        for (const std::string& name : o.namesStartingWith("--sim-"))
            if (o.given(name)) return Refusal{name + " needs --simulate", {}};
        if (o.given("--image-out")) return Refusal{"--image-out needs --simulate", {}};
    }
    // This has to come before refusedTogether, which reads what the checks store, such as a.map
    // and the boards in Later.
    if (std::string e = o.check(); !e.empty()) return Refusal{std::move(e), help};
    if (std::string e = refusedTogether(a, o, later); !e.empty()) return Refusal{std::move(e), help};
    return std::nullopt;
}

// The program, its help and its commands (from the table).
void declareProgram(CLI::App& app, std::map<std::string, CLI::App*>& subcommands, Args& a) {
    // Options are --name only, everywhere: a path may begin with '/'.
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", "vellix " VELLIX_VERSION, "Print the version and exit");
    app.set_help_flag("-h,--help", "Print this help and exit");
    // None is allowed, so that a missing command gets past CLI11 and leftOver can answer with the
    // list of commands or a guess.
    app.require_subcommand(0, 1);
    app.get_formatter()->label("SUBCOMMAND", "COMMAND");
    app.get_formatter()->label("SUBCOMMANDS", "COMMANDS");
    app.get_formatter()->label("Subcommands", "Commands");
    app.get_formatter()->label("Positionals", "Arguments");
    app.allow_extras();
    app.footer(kFooter);
    // A CLI11 subcommand copies its parent's settings at the moment it is added, so the settings
    // above have to be in place by now. --help-all is set afterwards, which keeps it an option of
    // the program alone.
    declareCommands(app, subcommands, a);
    app.set_help_all_flag("--help-all", "Print the help of every command and exit");
}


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
    // make_group belongs to CLI11's own Formatter and not to its base class. With a formatter of
    // another kind the list of options is left out and the rest still prints.
    const auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(app.get_formatter());
    if (formatter) text += formatter->make_group(kSimulation, false, o.simulationOptions());
    return text + "\n" + kSimulationFooter + "\n" + kCommandFooter;
}

// Looks at the raw arguments, by exact match and past the program's name. It serves where parsing
// has not run or has failed, so that the flags in Args cannot be relied on.
bool present(int argc, const char* const* argv, std::initializer_list<const char*> names) {
    for (int i = 1; i < argc; ++i)
        for (const char* n : names)
            if (std::string(argv[i]) == n) return true;
    return false;
}

// What CLI11 refused, in this program's words.
std::string parseErrorText(const CLI::ParseError& e, const std::string& command) {
    const std::string what = e.what();
    // The names compared here are CLI11's own for its error classes. Its text for a missing FILE
    // does not show how to call the command, so it is replaced when the command takes one.
    if (const Command* c = findCommand(command); e.get_name() == "RequiredError" && c != nullptr && c->file != nullptr)
        return fmt::format("{0} needs a FILE: vellix {0} FILE", command);
    if (e.get_name() == "ArgumentMismatch") {
        // "--wait: 1 required SECONDS missing"
        const std::size_t colon = what.find(':');
        // The example above becomes "--wait needs a value". Other mismatches keep the library's
        // text.
        if (colon != std::string::npos && what.find("missing") != std::string::npos)
            return fmt::format("{} needs a value", what.substr(0, colon));
    }
    return what;
}


// Arguments CLI11 left over: an option or a word where none belongs, in
// this program's words (empty: none).
std::optional<std::pair<std::string, std::vector<std::string>>> leftOver(const Args& a, const Options& o,
                                                                         const std::vector<std::string>& extras) {
    using Refusal = std::pair<std::string, std::vector<std::string>>;
    const std::vector<std::string> names = commandNames();
    // The command whose own option `name` is, if any.
    const auto ownerOf = [&](const std::string& name) {
        // Goes through the table in order and returns the first command that has the option, or an
        // empty string when none does.
        for (const std::string& c : names) {
            const std::vector<std::string> options = o.namesOf(c);
            if (std::find(options.begin(), options.end(), name) != options.end()) return c;
        }
        return std::string();
    };
    const std::string help = fmt::format("see `vellix {} --help`", a.command);
    const std::vector<std::string> commandsHint = {"the commands: " + commandList() + "; see `vellix --help`"};
    if (a.command.empty()) {
        // Options are looked at before words, since one that belongs to a command tells which
        // command was meant: `vellix --dry-run x.hex` is answered with "no command given;
        // --dry-run is an option of `vellix flash`". A lone "-" is no option and is passed over.
        for (const std::string& x : extras) {
            if (x.size() < 2 || x[0] != '-') continue;
            // Cuts off an attached value, so that --base=0 is looked up as --base.
            const std::string name = x.substr(0, x.find('='));
            if (const std::string owner = ownerOf(name); !owner.empty())
                return Refusal{fmt::format("no command given; {} is an option of `vellix {}`", name, owner),
                               {fmt::format("see `vellix {} --help`", owner)}};
            std::vector<std::string> known = o.namesOf("");
            // These are declared on the app directly and not through Options, so they are added by
            // hand for a typo such as --verson to find its match.
            known.insert(known.end(), {"--version", "--help", "--help-all"});
            // -V is --version to most programs.
            const std::string guess = name == "-V" ? "--version" : nearest(name, known);
            return Refusal{fmt::format("{} is not an option of vellix{}", name,
                                       guess.empty() ? "" : "; did you mean " + guess + "?"),
                           commandsHint};
        }
        for (const std::string& x : extras)
            if (x.empty() || x[0] != '-') {
                // An empty argument counts as a word too. For "flsh" the guess is flash, one edit
                // away.
                const std::string guess = nearest(x, names);
                return Refusal{
                    fmt::format("{} is not a command{}", x, guess.empty() ? "" : "; did you mean " + guess + "?"),
                    commandsHint};
            }
        // Reached when nothing was left over, or nothing but "-". An empty command is thus refused
        // on every path.
        return Refusal{"no command given", commandsHint};
    }
    // Only the first leftover is reported: each branch of the body returns.
    for (const std::string& x : extras) {
        if (x.size() > 1 && x[0] == '-') {
            const std::string name = x.substr(0, x.find('='));
            // Taken only after the command: here, it came before it.
            if (ownerOf(name) == a.command)
                return Refusal{fmt::format("{0} goes after the command: vellix {1} {0} ...", name, a.command), {help}};
            const std::string guess = nearest(name, o.namesOf(a.command));
            return Refusal{fmt::format("{} is not an option of `vellix {}`{}", name, a.command,
                                       guess.empty() ? "" : "; did you mean " + guess + "?"),
                           {help}};
        }
        // For a command with a FILE, CLI11 has already taken the first word as that file, so the
        // one left over is a second. A lone "-" lands here as well, as a word and not an option.
        const Command* c = findCommand(a.command);
        return Refusal{c != nullptr && c->file != nullptr
                           ? fmt::format("{} takes one FILE; {} is one too many", a.command, x)
                           : fmt::format("{} takes no FILE or other argument, not {}", a.command, x),
                       {help}};
    }
    return std::nullopt;
}

}  // namespace

// The steps depend on their order: the commands are declared before Options receives them, the
// options before the line is parsed, and the checks write into result.args through references.
// Each early return hands back a copy of the result, made after its fields are filled in.
ParsedCommandLine parseCommandLine(int argc, const char* const* argv, std::FILE* out) {
    ParsedCommandLine result;
    Args& a = result.args;
    // `vellix help [COMMAND]` is `vellix [COMMAND] --help`.
    std::vector<const char*> given(argv, argv + argc);
    // `vellix help flash` becomes `vellix flash --help`, and `vellix help` alone becomes `vellix
    // --help`. This applies when help is the first argument; a file of that name after a command
    // is left alone.
    if (given.size() >= 2 && std::string(given[1]) == "help") {
        given.erase(given.begin() + 1);
        given.push_back("--help");
    }

    CLI::App app{"vellix: flash Intel HEX files into a USB HID device's bootloader (04D8:003C)", "vellix"};
    std::map<std::string, CLI::App*> subcommands;
    declareProgram(app, subcommands, a);
    // Answered before parsing; declared so that it is shown and taken.
    bool simulationHelpFlag = false;
    app.add_flag("--help-simulate", simulationHelpFlag, "Print the simulated device's options and exit");

    Options o(app, subcommands);
    Later later;
    o.flag("--json", a.json, "Print one JSON object describing the run on stdout", kGeneral);
    o.flag("-q,--quiet", a.quiet, "Print nothing but errors", kGeneral);
    o.flag("-v,--verbose", a.verbose, "Trace every frame sent (>) and received (<)", kGeneral);
    declareDevice(o, a);
    declareFlash(o, a);
    declareSimulation(o, a, later);

    // --help, --version: as text, or for the caller to give as JSON.
    const auto printed = [&](const std::string& text, bool help) {
        // With --json nothing is written here: the help text is left in result.printed, and for
        // --version that stays empty.
        result.outcome = ParsedCommandLine::Outcome::Printed;
        a.json = present(argc, argv, {"--json"});
        if (a.json)
            result.printed = help ? text : std::string();
        else
            writeText(out, text);
        return result;
    };
    // Ahead of the parser, so the help appears even when the rest of the line would be refused,
    // and ahead of hideSimulation, while these options are still listed.
    if (present(static_cast<int>(given.size()), given.data(), {"--help-simulate"}))
        return printed(simulationHelp(app, o), true);
    o.hideSimulation();

    const auto refuse = [&](std::string error, std::vector<std::string> hints = {}) {
        result.outcome = ParsedCommandLine::Outcome::Refused;
        result.error = std::move(error);
        result.hints = std::move(hints);
        return result;
    };
    // The command that CLI11 recognised, else the first raw argument that is a command's name: a
    // parse that failed early may not have recorded any, and the message and its hint still need
    // one.
    const auto named = [&] {
        if (!app.get_subcommands().empty()) return app.get_subcommands().front()->get_name();
        for (std::size_t i = 1; i < given.size(); ++i)
            if (findCommand(given[i]) != nullptr) return std::string(given[i]);
        return std::string();
    };

    try {
        app.parse(static_cast<int>(given.size()), given.data());
    } catch (const CLI::ParseError& e) {
        // CLI11 reports --help and --version as exceptions too. Its exit() does not end the
        // process: it writes to the streams it is given and returns the code, 0 for these two.
        // Local streams let the text go to `out` or into the JSON.
        std::ostringstream help, err;
        const int code = app.exit(e, help, err);
        if (code == 0) {  // --help, --version
            a.command = app.get_subcommands().empty() ? std::string() : app.get_subcommands().front()->get_name();
            return printed(help.str(), e.get_name() != "CallForVersion");
        }
        a.command = named();
        // The exception may have come before the flags were stored, so they are read from the raw
        // arguments; the caller needs them to report the refusal in the form asked for.
        a.json = present(argc, argv, {"--json"});
        a.quiet = present(argc, argv, {"-q", "--quiet"});
        return refuse(parseErrorText(e, a.command),
                      {fmt::format("see `vellix {}--help`", a.command.empty() ? "" : a.command + " ")});
    }

    a.command = named();
    // First, because it refuses an empty command, and refusedOptions relies on having one for its
    // hint and its test of misplaced options. The true makes CLI11 include what the subcommand
    // left over as well.
    if (auto refusal = leftOver(a, o, app.remaining(true))) return refuse(refusal->first, refusal->second);
    if (auto refusal = refusedOptions(a, o, later)) return refuse(refusal->first, refusal->second);
    return result;
}

}  // namespace vellix::cli
