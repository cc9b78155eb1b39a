#include "cli/commands.h"

#include <string_view>

#include "cli/flasher_run.h"

namespace vellix::cli {

const std::vector<Command>& commands() {
    static const std::vector<Command> table = {
        {"list", "List every device present, with its path and port", nullptr, &Flasher::list},
        {"status", "List the devices present; read the version", nullptr, &Flasher::status},
        {"version", "Read the bootloader's version bytes", nullptr, &Flasher::version, true},
        {"erase", "Erase the application flash", nullptr, &Flasher::erase, true},
        {"flash", "Check FILE, erase, program it, read the version", "Intel HEX file (raw with --base; - reads stdin)",
         &Flasher::flash, true},
        {"station", "Flash FILE into each board as it is plugged in", "Intel HEX file (raw with --base)",
         &Flasher::batchRun},
        {"run", "Start the application", nullptr, &Flasher::jump, true},
    };
    return table;
}

const Command* findCommand(const std::string& name) {
    for (const Command& c : commands())
        if (name == c.name) return &c;
    return nullptr;
}

}  // namespace vellix::cli
