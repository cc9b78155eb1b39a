// The plan of a whole flash from the records to send: what the session
// machine runs.
#pragma once

#include <cstddef>
#include <vector>

#include "flash/hex_file.h"
#include "flash/session_machine.h"

namespace vellix::flash {

struct PlanOptions {
    bool erase = true;
    bool run = false;
};

// Erase (unless told not to), every record with its list index, the version
// request, and the jump when asked. A record too long for one frame keeps an
// unfinished frame, which the machine refuses without sending. False, with
// `plan` empty, only when memory runs out.
bool planFromRecords(const std::vector<HexRecord>& records, PlanOptions options, std::vector<PlanStep>& plan) noexcept;

// The whole plan's size, and its steps [first, first + count) alone: a long
// plan is run a piece at a time, since each step holds its frame.
std::size_t planSize(std::size_t records, PlanOptions options) noexcept;
bool planSteps(const std::vector<HexRecord>& records, PlanOptions options, std::size_t first, std::size_t count,
               std::vector<PlanStep>& plan) noexcept;

}  // namespace vellix::flash
