// The plan of a whole flash from the records to send. Inline while the
// records' type lives with the front end, so that vellix_flash links none
// of it.
#pragma once

#include <cstddef>
#include <vector>

#include "cli/hex_file.h"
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
inline bool planFromRecords(const std::vector<cli::HexRecord>& records, PlanOptions options,
                            std::vector<PlanStep>& plan) noexcept {
    try {
        plan.clear();
        plan.reserve(records.size() + 3);
        if (options.erase) plan.push_back(commandStep(StepKind::Erase));
        for (std::size_t i = 0; i < records.size(); ++i) {
            PlanStep step;
            step.kind = StepKind::Record;
            step.index = i;
            step.dataBytes = static_cast<std::uint32_t>(cli::imageBytes(records[i]));
            if (!cli::buildRecordFrame(records[i], step.request)) step.request.writePos = kFrameOverflow;
            plan.push_back(step);
        }
        plan.push_back(commandStep(StepKind::Version));
        if (options.run) plan.push_back(commandStep(StepKind::Jump));
        return true;
    } catch (...) {
        plan.clear();
        return false;
    }
}

}  // namespace vellix::flash
