#include "cli/board_flash.h"

#include <algorithm>

#include "cli/flasher.h"
#include "cli/verdict.h"
#include "flash/text.h"

namespace vellix::cli {
namespace {

using flash::OpenStatus;
using flash::Session;

BoardEnding endingOfCode(int code) {
    switch (code) {
        case kExitOk: return BoardEnding::Passed;
        case kExitRefused: return BoardEnding::Refused;
        case kExitNoDevice: return BoardEnding::NotAccessible;
        default: return code >= kExitSignalBase ? BoardEnding::Stopped : BoardEnding::Failed;
    }
}

BoardResult start(const BoardTask& task) {
    BoardResult r;
    r.number = task.number;
    r.path = flash::toUtf8(task.path);
    r.port = task.port;
    r.report.command = "flash";
    r.report.file = task.file;
    r.report.imageCrc = task.imageCrc;
    r.report.plannedRecords = task.records->size();
    r.report.window = task.options.window;
    return r;
}

}  // namespace

const char* endingWord(BoardEnding e) {
    switch (e) {
        case BoardEnding::Passed: return "passed";
        case BoardEnding::Refused: return "refused";
        case BoardEnding::Failed: return "failed";
        case BoardEnding::Vanished: return "vanished";
        case BoardEnding::NotAccessible: return "not accessible";
        case BoardEnding::Stopped: return "stopped";
    }
    return "failed";
}

std::string placeOf(const BoardResult& r) { return r.port.empty() ? r.path : r.port; }

bool deviceLeft(Session& session, const std::u16string& path) {
    session.close();
    const flash::OpenResult now = session.list();
    return now.status != OpenStatus::Failed &&
           std::none_of(now.devices.begin(), now.devices.end(), [&](const ListedDevice& d) { return d.path == path; });
}

BoardResult inaccessibleBoard(std::size_t number, const std::string& path, const std::string& reason, DeviceId id) {
    BoardResult r;
    r.number = number;
    r.path = path;
    r.ending = BoardEnding::NotAccessible;
    r.report.command = "flash";
    r.report.exitCode = kExitNoDevice;
    r.report.error = reason;
    r.report.hints = accessFix(id);
    return r;
}

BoardResult flashBoard(const BoardTask& task) noexcept {
    try {
        BoardResult r = start(task);
        Session session(*task.ops, task.limits, task.clock, task.observer, task.cancel);
        session.setDeviceId(task.id);
        r.startMs = task.clock.now();
        const flash::OpenResult o = session.openPath(task.path, 0);
        if (o.status != OpenStatus::Opened) {
            switch (o.status) {
                case OpenStatus::NotAccessible:
                    r.report.exitCode = kExitNoDevice;
                    r.report.error = "the device is present but this user may not open it";
                    r.report.hints = accessFix(task.id);
                    break;
                case OpenStatus::Interrupted:
                    r.report.exitCode = stoppedExit();
                    r.report.error = stoppedBy() + " before the device was opened";
                    break;
                case OpenStatus::Failed:
                    r.report.exitCode = kExitTransfer;
                    r.report.error = "the system failed while the device was opened";
                    break;
                default:
                    r.report.exitCode = kExitTransfer;
                    r.report.error = "the device left before it could be opened";
                    r.ending = BoardEnding::Vanished;
                    return r;
            }
            r.ending = endingOfCode(r.report.exitCode);
            return r;
        }
        r.report.reached.opened = true;
        const flash::FlashReport f = session.flash(*task.records, task.options);
        r.report.seconds = static_cast<double>(task.clock.now() - r.startMs) / 1000.0;
        judgeFlash(r.report, f, *task.records, task.file, task.options.window, task.wording, task.raw);
        r.report.roundTrips = session.roundTrips();
        r.report.requests = session.requestsSent();
        r.ending = endingOfCode(r.report.exitCode);
        if (r.ending == BoardEnding::Failed && deviceLeft(session, task.path)) {
            r.ending = BoardEnding::Vanished;
            noteLeft(r.report);
        }
        return r;
    } catch (...) {  // memory ran out: the board is not known to be flashed
        BoardResult r;
        r.number = task.number;
        r.report.exitCode = kExitTransfer;
        r.report.error = "not enough memory to flash this device";
        return r;
    }
}

}  // namespace vellix::cli
