// The command line: the commands, their options and --help, each option's
// check where it is declared, and what the options refuse together. What
// comes out is what the run uses: numbers in their ranges, addresses,
// digests, the simulated system the --sim-* options describe.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device/device_link.h"
#include "digest/sha256.h"
#include "flash/memory_map.h"
#include "sim/simulated_system.h"

namespace vellix::cli {

struct Args {
    std::string command;
    std::string file;
    bool simulate = false, json = false, quiet = false, verbose = false, first = false;
    bool noErase = false, run = false, dryRun = false, pack = false, skipBlank = false;
    bool all = false;  // flash --all
    double waitSeconds = 0;
    std::optional<std::uint32_t> eraseTimeoutMs;
    std::optional<flash::MemoryMap> map;
    std::string mapText;
    std::optional<std::uint32_t> base;        // --base ADDRESS: FILE is a raw image, its first byte at ADDRESS
    std::optional<digest::Sha256> sha256;     // --sha256 HEX: the approved file's digest
    std::string device;                       // --device PATH: that device, whatever else is present
    DeviceId id{};                            // --id VID:PID: devices that read as these IDs
    std::uint32_t window = 1;                 // --window
    std::optional<std::uint64_t> count;       // station --count
    std::string log;                          // station --log
    std::string imageOut;
    std::string simLog;
    // --simulate: the system the --sim-* options describe, and the timing a
    // dry run estimates with.
    sim::Scenario scenario;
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
