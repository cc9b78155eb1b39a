// One board of a production line (`flash --all`, `station`): opened by its
// path over a session of its own and flashed, on whichever thread calls
// flashBoard. Boards share nothing but the file's records and the stop
// flag, so that one that refuses, falls silent or vanishes costs the others
// nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/output.h"
#include "cli/verdict.h"
#include "host/link_driver.h"
#include "host/session.h"

namespace vellix::cli {

// What became of one board.
enum class BoardEnding : std::uint8_t {
    Passed,
    Refused,        // the erase or a record was not acknowledged (exit code 1)
    Failed,         // a transfer failed or timed out (4)
    Vanished,       // ... and the device is gone (4)
    NotAccessible,  // present, but this user may not open it (3)
    Stopped,        // a stop request (128 + N)
};

struct BoardResult {
    std::size_t number = 0;  // from 1: the table's row, or the station's count of boards
    std::string path;        // UTF-8
    std::string port;        // where the system tells it; empty otherwise
    BoardEnding ending = BoardEnding::Failed;
    // The board's own verdict, as a single flash would give it: exit code,
    // error, hints, records acknowledged, the last one, the failed one.
    Report report;
    std::uint64_t startMs = 0;  // on the run's clock
    std::optional<bool> simulatedFlashMatches;
    std::optional<std::size_t> simulatedBoard;  // --simulate: which of the world's boards it was
};

// After a failed transfer: whether the device at `path` has left. The
// session's link is closed.
bool deviceLeft(flash::Session& session, const std::u16string& path);

// "passed", "refused", "failed", "vanished", "not accessible", "stopped".
const char* endingWord(BoardEnding e);
// Where a board is: its port, else its path.
std::string placeOf(const BoardResult& r);

struct BoardTask {
    const Backend* ops = nullptr;
    flash::SessionLimits limits;
    flash::Clock clock;
    const std::vector<HexRecord>* records = nullptr;
    flash::FlashOptions options;
    std::string file;  // as the user named it, for messages
    std::uint32_t imageCrc = 0;
    const std::atomic<bool>* cancel = nullptr;
    flash::FlashObserver* observer = nullptr;
    DeviceId id{};
    Wording wording;
    bool raw = false;  // the file is a raw image: records are named by address
    std::u16string path;
    std::string port;
    std::size_t number = 0;
};

// Opens the board at task.path and flashes it. Never throws.
BoardResult flashBoard(const BoardTask& task) noexcept;

// A result for a device that could not be opened at all, e.g. present but
// not accessible, found by the search.
BoardResult inaccessibleBoard(std::size_t number, const std::string& path, const std::string& reason, DeviceId id);

}  // namespace vellix::cli
