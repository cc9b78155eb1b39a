// --dry-run: what would be sent, and how long it would take on a simulated
// device of the timing given; nothing is sent.
#include <fmt/format.h>

#include "cli/flasher_run.h"
#include "flash/record_plan.h"
#include "protocol/record_text.h"

namespace vellix::cli {

using flash::FlashOptions;
using flash::MemoryMap;

int Flasher::dryRun(const std::optional<MemoryMap>& map) {
    report_.dryRun = true;
    // The estimate has the simulated world to itself; a --simulate device
    // comes back afterwards as it was, having been sent nothing.
    sim_.reset();
    const sim::FlashEstimate e = sim::estimateFlash(records_, file_.image, map, a_.scenario.usb, FlashOptions{!a_.noErase, false, a_.window});
    if (a_.simulate) {
        sim_ = std::make_unique<sim::SimulatedSystem>(a_.scenario);
        clock_ = sim_->clock();
    }
    // Only the JSON report lists them all; the lines below are made one at a time.
    if (a_.json)
        for (const HexRecord& r : records_) report_.plannedTexts.push_back(recordText(r));
    console_.info(fmt::format("dry run: would {}send {} records{}; nothing was sent",
                              a_.noErase ? "" : "erase, then ", records_.size(), a_.run ? ", then start the application" : ""));
    if (!e.ok) console_.info("no estimate: the flash does not go through on a simulated device of this timing");
    if (e.ok) {
        report_.estimate = Estimate{e.seconds, e.eraseSeconds, e.recordSeconds, e.dataBytes, e.wireLimit};
        const double rate = e.recordSeconds > 0 ? static_cast<double>(e.dataBytes) / e.recordSeconds : 0.0;
        console_.info(fmt::format("estimate on a full-speed USB device: {:.2f} s; {}records {:.2f} s at {} B/s "
                                  "({:.1f} % of the {} B/s wire limit)",
                                  e.seconds, a_.noErase ? "" : fmt::format("erase {:.2f} s, ", e.eraseSeconds),
                                  e.recordSeconds, grouped(rate), 100.0 * rate / e.wireLimit, grouped(e.wireLimit)));
    }
    // With --verbose each record as it would go out, with the line it
    // comes from (+ when it is not in the file as such) and its frame;
    // else what they are, in one line.
    if (!a_.verbose) {
        std::size_t data = 0, addresses = 0, madeUp = 0;
        for (const HexRecord& r : records_) {
            data += r.type == flash::kData ? 1 : 0;
            addresses += r.type == flash::kExtendedLinear || r.type == flash::kExtendedSegment ? 1 : 0;
            madeUp += r.madeUp ? 1 : 0;
        }
        console_.info(fmt::format("records: {} data, {} address, {} other{}; -v lists each as it would go out",
                                  grouped(static_cast<double>(data)), grouped(static_cast<double>(addresses)),
                                  grouped(static_cast<double>(records_.size() - data - addresses)),
                                  madeUp == 0 ? "" : fmt::format(" ({} not in the file as such)",
                                                                 grouped(static_cast<double>(madeUp)))));
        return kExitOk;
    }
    for (std::size_t i = 0; i < records_.size(); ++i) {
        std::string line = fmt::format("{:5}  line {:<5}{} {}", i + 1, records_[i].line,
                                       records_[i].madeUp ? '+' : ' ', recordText(records_[i]));
        Packet p;
        buildRecordFrame(records_[i], p);
        line += "\n       > " + hexBytes(p.bytes, static_cast<std::size_t>(p.writePos) + 1);
        console_.info(line);
    }
    return kExitOk;
}

}  // namespace vellix::cli
