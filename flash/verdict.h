// A flash's verdict, once for every host: how it ended, what failed, how far
// it got and what is in doubt, in the words the flasher and the flash
// library both give. Each host adds only its own result (an exit code, a
// vellix_result) and its own advice. No I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "flash/hex_file.h"
#include "flash/session_machine.h"

namespace vellix::flash {

// How a command ended, in the user's terms.
enum class Ending : std::uint8_t { Done, Refused, TransferFailed, Interrupted, NoMemory };

// A transfer that failed with `stopCode` was cut short by a stop request
// (the flasher's Ctrl-C): it ended Interrupted, for no fault of the device's.
Ending endingOf(const FlashReport& r, std::optional<std::uint32_t> stopCode);
bool cutShort(const StepExchange& e, std::optional<std::uint32_t> stopCode);

// A write, or the reply to one written, that did not come in time.
bool timedOut(const StepExchange& e);

// What went wrong with a transfer; `cause` is the system error as the host
// words it ("" when the link told none).
std::string transferProblem(const StepExchange& e, std::uint32_t readTimeoutMs, std::uint32_t eraseTimeoutMs,
                            const std::string& cause);

// What a reply that did not acknowledge its request said, in the protocol's words.
std::string refusalOf(const Packet& reply);

std::string stepName(StepKind s);

// A record in messages: by its line, or for a raw image (no lines) by its
// address where it has one.
std::string recordName(std::size_t number, std::uint32_t line, std::optional<std::uint32_t> address,
                       const std::string& file);
// The absolute address of a planned data record.
std::optional<std::uint32_t> dataAddressOf(const std::vector<HexRecord>& records, std::size_t index);

struct FlashVerdict {
    Ending ending = Ending::Done;
    // Indexes into the records sent.
    std::optional<std::size_t> lastAcknowledged, failedRecord;
    // Records whose fate is unknown, first and last: a refused record is
    // known, so only those sent after it are in doubt.
    std::optional<std::pair<std::size_t, std::size_t>> uncertain;
    // For a flash that did not go through:
    std::string what;      // what failed: the record by its name, or the step
    std::string howFar;    // "last acknowledged: record 6 (f.hex:6)", ...
    std::string inFlight;  // "with 4 requests in flight, records 7 to 10 are uncertain", or ""
    std::string holds;     // what the device holds now ("the device is now erased"), or ""
};

FlashVerdict judgeFlash(const FlashReport& f, const std::vector<HexRecord>& records, const std::string& file,
                        bool raw, std::uint32_t window, std::optional<std::uint32_t> stopCode = std::nullopt);

}  // namespace vellix::flash
