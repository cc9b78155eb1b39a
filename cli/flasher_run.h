// One run of the flasher: the command line as parsed, the file, the device
// or boards, and the report. Its rooms: cli/flasher.cpp prepares the run
// and runs the command from the table (cli/commands.cpp); the file is read
// and checked in cli/flasher_file.cpp, a dry run told in
// cli/flasher_dry_run.cpp, the commands on one device are in
// cli/flasher_devices.cpp, and the boards of --all and a station, and the
// simulated device's files, in cli/flasher_outputs.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/arguments.h"
#include "cli/batch_run.h"
#include "cli/flasher.h"
#include "cli/output.h"
#include "cli/output_file.h"
#include "cli/process.h"
#include "cli/verdict.h"
#include "flash/hex_file.h"
#include "host/input_file.h"
#include "host/session.h"
#include "sim/simulated_system.h"

namespace vellix::cli {

class Flasher {
public:
    Flasher(const ParsedCommandLine& line, const FlasherHooks& hooks);
    // The whole run: its exit code, with everything it found out reported.
    int main();

    // The commands (cli/commands.cpp).
    int list();
    int status();
    int version();
    int erase();
    int jump();
    int flash();
    int batchRun();  // flash --all, station

private:
    int run();
    // The session over the device's backend, made at its first use.
    flash::Session& session();

    int usage(const std::string& message);
    int outputProblem(const std::string& message);
    bool raw() const { return a_.base.has_value(); }
    std::uint32_t waitMs() const { return static_cast<std::uint32_t>(a_.waitSeconds * 1000); }
    Wording wording() const { return Wording{limits_, a_.simulate, a_.verbose}; }
    std::string idText() const;

    // The file (cli/flasher_file.cpp).
    bool loadFile(const flash::MemoryMap* map);
    std::optional<std::string> readInput(std::string& error, int& code);
    bool checkText(const std::string& text, const flash::MemoryMap* map, flash::ParseResult& parsed);
    bool refuseInvalid(const flash::ParseResult& parsed);
    bool planRecords(const flash::MemoryMap* map);
    bool isInput(const flash::FileIdentity& output) const { return input_.sameAs(output); }
    std::string isInputText(const char* option, const std::string& output) const;
    bool approved(const std::optional<digest::Sha256>& digest);
    bool refuseFile(std::string error, int code = kExitUsage);
    std::string notIntelHex(const std::string& text) const;
    bool rawImageAsHex(const std::string& bytes, const flash::MemoryMap* map, std::string& hex);

    int dryRun(const std::optional<flash::MemoryMap>& map);

    // One device (cli/flasher_devices.cpp).
    int withDevice(int (Flasher::*command)());
    // The verdict of a command of one step; `done` said when it went through.
    int oneStep(const flash::FlashReport& r, const char* what, const char* done);
    void noteDevices(const flash::OpenResult& o);
    int notOpened(const flash::OpenResult& o);
    void showDevices();
    void showDevicesHeading();
    void showInaccessible();
    int statusOfEach(flash::Session& session);
    static std::optional<std::u16string> named(const std::string& device, const flash::OpenResult& listed);
    // Lists the devices again until `found` holds of the listing, within the
    // wait, short of a stop or a failed search; the last listing.
    template <typename Found>
    flash::OpenResult listUntil(flash::Session& session, flash::OpenResult o, Found found) {
        const std::uint64_t start = clock_.now();
        while (!found(o) && o.status != flash::OpenStatus::Failed && !stopRequested().load() &&
               clock_.now() - start < waitMs()) {
            clock_.sleep(static_cast<std::uint32_t>(std::min<std::uint64_t>(100, waitMs() - (clock_.now() - start))));
            o = session.list();
        }
        return o;
    }
    std::u16string devicePath(flash::Session& session, const flash::OpenResult& listed);
    flash::OpenResult openDevice(flash::Session& session, bool takeFirst);
    void noteOpened(const flash::OpenResult& o);

    // Boards and files (cli/flasher_outputs.cpp).
    void judgeBoards(int code);
    int writeSimulationFiles(int code, bool touched);
    int commitOutput(OutputFile& file, std::string_view bytes, int code, const char* what);

    const ParsedCommandLine& line_;
    const Args& a_;
    const FlasherHooks& hooks_;
    Console console_;
    Report report_;
    flash::SessionLimits limits_;
    const Backend* ops_ = nullptr;
    std::optional<StoppableBackend> stoppable_;  // ops_ with waits a stop request cuts short
    std::string openedPath_;  // the device the command went to
    std::string resolvedDevice_;  // the path --device named, by itself, its port or its number
    std::uint64_t deviceWaitedMs_ = 0;  // waited for it to be listed
    std::uint64_t plannedBytes_ = 0;  // data bytes in the records to send
    std::string fileName_;  // the file as messages name it
    flash::FileIdentity input_;  // the file read, where the system tells
    flash::HexFile file_;
    std::vector<HexRecord> records_;
    std::unique_ptr<sim::SimulatedSystem> sim_;
    flash::Clock clock_ = flash::realClock();
    std::optional<ConsoleObserver> observer_;
    std::optional<flash::Session> session_;
    std::optional<OutputFile> imageOut_;
    std::optional<OutputFile> simLog_;
    bool opened_ = false;
    bool batchRun_ = false;
    std::vector<BoardResult> boards_;
};

// A device as a line for people: its path, and its port where known.
std::string deviceLine(const DeviceEntry& d);

}  // namespace vellix::cli
