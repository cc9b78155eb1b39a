#include "flash/record_plan.h"

#include "flash/send_plan.h"

namespace vellix::flash {

bool planFromRecords(const std::vector<HexRecord>& records, PlanOptions options, std::vector<PlanStep>& plan) noexcept {
    try {
        plan.clear();
        plan.reserve(records.size() + 3);
        if (options.erase) plan.push_back(commandStep(StepKind::Erase));
        for (std::size_t i = 0; i < records.size(); ++i) {
            PlanStep step;
            step.kind = StepKind::Record;
            step.index = i;
            step.dataBytes = static_cast<std::uint32_t>(imageBytes(records[i]));
            if (!buildRecordFrame(records[i], step.request)) step.request.writePos = kFrameOverflow;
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
