// The flasher's commands, one row each: its name and help, its usage, and
// what runs it. The parser (cli/arguments.cpp) declares them from this
// table, the flasher (cli/flasher.cpp) runs them from it.
#pragma once

#include <string>
#include <vector>

namespace vellix::cli {

class Flasher;

struct Command {
    const char* name;
    const char* summary;  // its line in --help
    const char* file;     // the help of its FILE, or null: it takes none
    // Runs it. With `oneDevice`, once the device is opened (cli/flasher_devices.cpp).
    int (Flasher::*run)();
    bool oneDevice = false;
};

// In the order --help lists them.
const std::vector<Command>& commands();
// The command of that name; null for none.
const Command* findCommand(const std::string& name);

}  // namespace vellix::cli
