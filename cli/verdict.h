// Where the verdict of a flash (flash/verdict.h) becomes the flasher's exit
// code, message and advice: for a single command, and for each board that
// `flash --all` and `station` flash.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/output.h"
#include "host/session.h"
#include "flash/verdict.h"

namespace vellix::cli {

using flash::Ending;

// How the verdicts are worded for this run.
struct Wording {
    flash::SessionLimits limits;
    bool simulated = false;  // system errors are the simulated world's
    bool verbose = false;    // raw bytes and codes too
};

// A system error in the words of the system that gave it; its code under -v.
std::string errorWords(const Wording& w, std::uint32_t code);

Ending endingOf(const flash::FlashReport& r);
// Asked for on its own, a version whose reply does not decode was refused.
Ending versionEnding(const flash::FlashReport& r);
int exitFor(Ending e);

// 128 + the number of the signal that stopped the run, and its words.
int stoppedExit();
std::string stoppedBy();

// A record of a raw image has no line: it is named by its address.
std::string recordName(const RecordRef& r, const std::string& file);
RecordRef refOf(const std::vector<HexRecord>& records, std::size_t index, bool raw);

// Fills the report's verdict for a command that did not end Done.
void judge(Report& report, const flash::FlashReport& r, Ending e, const Wording& w, const std::string& what);

// A whole flash's report: how far it got (acknowledged, the last record
// acknowledged, the one that failed, those in doubt), and for one that did
// not go through, the error and hints. The exit code, also in report.exitCode.
int judgeFlash(Report& report, const flash::FlashReport& f, const std::vector<HexRecord>& records,
               const std::string& file, std::uint32_t window, const Wording& w, bool raw);

// A failed transfer's report once the device is known to have left.
void noteLeft(Report& report);

// What lets this user open a device that is present but refused.
std::vector<std::string> accessFix(DeviceId id);

// The most serious of two exit codes of devices flashed side by side: a
// signal's first, then a failed transfer (4), a refusal (1), a device not
// accessible (3), bad usage (2); 0 only when both are.
int mostSerious(int a, int b);

}  // namespace vellix::cli
