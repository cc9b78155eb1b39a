// The simulated system as the flasher's --sim-* options describe it
// (sim/simulated_system.h): what the option texts say, and the simulated
// system's errors in the flasher's words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "sim/simulated_system.h"

namespace vellix::cli {

// --sim-board N:KEY=VALUE,...: board N's own settings (see the option's
// help). The reason in `error` when the text is not such a list.
std::optional<std::pair<std::uint32_t, sim::BoardSettings>> parseSimBoard(const std::string& text, std::string& error);

// The words for an error code of the simulated system's, which gives the
// codes Windows gives: as Windows words them, and on Linux as the errno
// the hidraw backend would give (sim::simulatedErrorCode) is worded.
std::string simulatedErrorText(std::uint32_t code);

}  // namespace vellix::cli
