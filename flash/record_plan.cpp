#include "flash/record_plan.h"

#include <algorithm>

#include "flash/send_plan.h"

namespace vellix::flash {

std::size_t planSize(std::size_t records, PlanOptions options) noexcept {
    return (options.erase ? 1 : 0) + records + 1 + (options.run ? 1 : 0);
}

bool planSteps(const std::vector<HexRecord>& records, PlanOptions options, std::size_t first, std::size_t count,
               std::vector<PlanStep>& plan) noexcept {
    try {
        plan.clear();
        const std::size_t end = std::min(first + count, planSize(records.size(), options));
        plan.reserve(end > first ? end - first : 0);
        const std::size_t erase = options.erase ? 1 : 0;
        for (std::size_t at = first; at < end; ++at) {
            if (at < erase) {
                plan.push_back(commandStep(StepKind::Erase));
            } else if (const std::size_t i = at - erase; i < records.size()) {
                PlanStep step;
                step.kind = StepKind::Record;
                step.index = i;
                step.dataBytes = static_cast<std::uint32_t>(imageBytes(records[i]));
                if (!buildRecordFrame(records[i], step.request)) step.request.writePos = kFrameOverflow;
                plan.push_back(step);
            } else {
                plan.push_back(commandStep(i == records.size() ? StepKind::Version : StepKind::Jump));
            }
        }
        return true;
    } catch (...) {
        plan.clear();
        return false;
    }
}

bool planFromRecords(const std::vector<HexRecord>& records, PlanOptions options, std::vector<PlanStep>& plan) noexcept {
    return planSteps(records, options, 0, planSize(records.size(), options), plan);
}

}  // namespace vellix::flash
