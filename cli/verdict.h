// The one place where what the engine reports becomes an exit code and a
// message in the user's words: for a single command, and for each board
// that `flash --all` and `station` flash.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/output.h"
#include "flash/session.h"

namespace vellix::cli {

// How a command ended, in the user's terms.
enum class Ending : std::uint8_t { Done, Refused, TransferFailed, Interrupted, NoMemory };

Ending endingOf(const flash::FlashReport& r);
// Asked for on its own, a version whose reply does not decode was refused.
Ending versionEnding(const flash::FlashReport& r);
int exitFor(Ending e);

// 128 + the number of the signal that stopped the run, and its words.
int stoppedExit();
std::string stoppedBy();

std::string recordName(const RecordRef& r, const std::string& file);
RecordRef refOf(const std::vector<HexRecord>& records, std::size_t index);

// Fills the report's verdict for a command that did not end Done.
void judge(Report& report, const flash::FlashReport& r, Ending e, const flash::SessionLimits& limits,
           const std::string& what);

// A whole flash's report: how far it got (acknowledged, the last record
// acknowledged, the one that failed, those in doubt), and for one that did
// not go through, the error and hints. The exit code, also in report.exitCode.
int judgeFlash(Report& report, const flash::FlashReport& f, const std::vector<HexRecord>& records,
               const std::string& file, std::uint32_t window, const flash::SessionLimits& limits);

// What to do about a device that is present but may not be opened.
const char* accessFix();

// The most serious of two exit codes of devices flashed side by side: a
// signal's first, then a failed transfer (4), a refusal (1), a device not
// accessible (3), bad usage (2); 0 only when both are.
int mostSerious(int a, int b);

}  // namespace vellix::cli
