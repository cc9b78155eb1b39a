// The command line: the commands, their options and --help, and what the
// parser itself can refuse (unknown commands and options, options that do
// not go together). Numbers are checked against their ranges by the flasher.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace vellix::cli {

// The command names, in the order --help lists them.
extern const std::vector<std::string> kCommands;

struct Args {
    std::string command;
    std::string file;
    bool simulate = false, json = false, quiet = false, verbose = false, first = false;
    bool noErase = false, run = false, dryRun = false, pack = false, skipBlank = false;
    std::string window;
    // Numbers as given (empty: not given), checked against their ranges first.
    std::string wait, eraseTimeout;
    std::string eraseTimeoutName = "--erase-timeout";  // as given: the old --timeout is still taken
    std::string map;
    std::string base;  // --base ADDRESS: FILE is a raw image, its first byte at ADDRESS
    std::string sha256;  // --sha256 HEX: the approved file's digest
    std::string device;  // --device PATH: that device, whatever else is present
    std::string id;      // --id VID:PID: devices that read as these IDs
    std::string imageOut;
    std::string simLog;
    std::string simVersion;
    std::string simDevices, simAppearMs;
    std::string simId;
    bool simInaccessible = false;
    bool simRealtime = false;
    std::string simSilentAfter, simRefuseRecord, simUnplugAfter, simInterruptAfter;
    std::string simEraseMs, simReplyMs;
    std::string simProgramUs, simFrameUs;
    bool simDropWhileBusy = false;
    bool all = false;         // flash --all
    std::string count, log;   // station
    std::vector<std::string> simBoards;  // --sim-board, each N:SETTINGS
    std::string simInterruptAtMs;
};

struct ParsedCommandLine {
    enum class Outcome : unsigned char {
        Run,      // args hold a command to run
        Printed,  // --help or --version was printed: exit 0
        Refused,  // bad usage: error (and hints) say why; exit 2
    };
    Outcome outcome = Outcome::Run;
    Args args;
    std::string error;
    std::vector<std::string> hints;
    // Printed under --json: the text of --help (empty for --version), for
    // the caller to give as JSON; nothing went to `out`.
    std::string printed;
};

// Parses the command line; --help and --version go to `out` (under
// --json, to `printed`). After a
// refusal, args.command is the command when one was named, and args.json
// and args.quiet are as given, so that the refusal can be reported as asked.
ParsedCommandLine parseCommandLine(int argc, const char* const* argv, std::FILE* out);

}  // namespace vellix::cli
