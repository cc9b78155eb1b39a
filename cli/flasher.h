// The flasher's front end as a function: a command line in, an exit code
// out, every message on the streams given. The program's main() is a thin
// wrapper that prepares the process (cli/process.h) and calls it; tests and
// the fuzz target call it directly.
#pragma once

#include <cstdio>

#include "device/backend.h"

namespace vellix::cli {

// Exit codes, as --help and the README list them. A run stopped by a signal
// ends with 128 + its number (cli/process.h).
constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoDevice = 3;
constexpr int kExitTransfer = 4;
constexpr int kExitSignalBase = 128;

struct FlasherHooks {
    // The backend for real hardware; null for this system's own. A test
    // points it at a fake device tree.
    const Backend* platform = nullptr;
    std::FILE* out = nullptr;  // null: stdout
    std::FILE* err = nullptr;  // null: stderr
    std::FILE* in = nullptr;   // null: stdin, which `flash -` reads
};

// argv[0] is the program's name; every argument is UTF-8 on Windows (the
// entry converts the wide command line) and bytes elsewhere.
int runFlasher(int argc, const char* const* argv, const FlasherHooks& hooks = {});

}  // namespace vellix::cli
