#include "cli/batch_run.h"

#include <fmt/format.h>

#include <cstring>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <thread>

#include "cli/batch_progress.h"
#include "cli/flasher.h"
#include "cli/process.h"
#include "cli/verdict.h"
#include "flash/text.h"
#include "sim/simulated_system.h"
#include "sim/world.h"

namespace vellix::cli {
namespace {

using flash::OpenResult;
using flash::OpenStatus;
using flash::Session;
using flash::toUtf8;

// A board's frames and acknowledgements, onto its line.
class BoardObserver : public flash::FlashObserver {
public:
    BoardObserver(BatchProgress& progress, std::size_t row, const std::vector<HexRecord>& records)
        : progress_(progress), row_(row), records_(records) {}
    void frame(flash::Direction d, const std::uint8_t* bytes, std::size_t n) override {
        progress_.frame(row_, d, bytes, n);
    }
    void recordAcknowledged(std::size_t index, const flash::Progress&) override {
        if (done_ == 0) progress_.state(row_, "programming");
        done_ += imageBytes(records_[index]);
        progress_.update(row_, done_);
    }

private:
    BatchProgress& progress_;
    std::size_t row_;
    const std::vector<HexRecord>& records_;
    std::uint64_t done_ = 0;
};

// One board on a thread of its own. Under --simulate the thread takes part
// in the world's time from before start() returns, so that the clock cannot
// move on without it; `gate`, when given, holds it until every board of a
// `flash --all` has joined.
class Worker {
public:
    Worker(const BatchSetup& setup, BatchProgress& progress, BoardTask task)
        : setup_(setup), progress_(progress), task_(std::move(task)) {
        row_ = progress_.add(task_.port.empty() ? toUtf8(task_.path) : task_.port, setup_.plannedBytes);
        observer_ = std::make_unique<BoardObserver>(progress_, row_, *setup_.records);
        task_.observer = observer_.get();
    }
    ~Worker() {
        if (thread_.joinable()) thread_.join();
    }

    void start(std::shared_future<void> gate) {
        std::promise<void> joined;
        std::future<void> isIn = joined.get_future();
        thread_ = std::thread([this, gate, joined = std::move(joined)]() mutable {
            std::unique_ptr<sim::World::Participant> inTime;
            if (setup_.sim != nullptr) inTime = setup_.sim->shareTime();
            joined.set_value();
            if (gate.valid()) gate.wait();
            progress_.state(row_, task_.options.erase ? "erasing" : "programming");
            result_ = flashBoard(task_);
            if (setup_.sim != nullptr) {
                result_.simulatedBoard = setup_.sim->boardAt(task_.path);
                if (result_.simulatedBoard && result_.report.flashed)
                    result_.simulatedFlashMatches = setup_.sim->flashHolds(*result_.simulatedBoard, *setup_.image);
            }
            progress_.state(row_, endingWord(result_.ending));
            // Marked done while still in the world's time: the station's next
            // check, which its leaving may let come, then sees it done.
            done_ = true;
            inTime.reset();
        });
        isIn.wait();
    }
    bool done() const { return done_.load(); }
    std::size_t row() const { return row_; }
    BoardResult join() {
        if (thread_.joinable()) thread_.join();
        return result_;
    }

private:
    const BatchSetup& setup_;
    BatchProgress& progress_;
    BoardTask task_;
    std::size_t row_ = 0;
    std::unique_ptr<BoardObserver> observer_;
    std::thread thread_;
    std::atomic<bool> done_{false};
    BoardResult result_;
};

BoardTask taskFor(const BatchSetup& s, const std::u16string& path, const std::string& port, std::size_t number) {
    BoardTask t;
    t.ops = s.ops;
    t.limits = s.limits;
    t.clock = s.clock;
    t.records = s.records;
    t.options = s.options;
    t.file = s.file;
    t.imageCrc = s.imageCrc;
    t.cancel = s.stop;
    t.id = s.id;
    t.wording = s.wording;
    t.raw = s.raw;
    t.path = path;
    t.port = port;
    t.number = number;
    return t;
}

std::uint32_t inaccessibleOf(const OpenResult& o) {
    return std::max(o.search.unopenable, o.search.presenceKnown ? o.search.presence.inaccessible : 0u);
}

// Where a device is: its port, else its path.
std::string placeOf(const ListedDevice& d) { return d.port.empty() ? toUtf8(d.path) : d.port; }

bool stopped(const BatchSetup& s) { return s.stop != nullptr && s.stop->load(); }

// Where a station flashes or flashed a board, until the board leaves.
struct Place {
    std::string port;
    bool busy = true;  // its board is being flashed
    bool ran = false;  // ... and was started (--run)
    std::optional<std::uint64_t> absentSince{};
};

// Boards that left: nothing seen at their place (their port, else their
// path), for long enough after a --run.
void forgetLeft(std::map<std::string, Place>& places, const OpenResult& o, Session& lister, const flash::Clock& clock) {
    for (auto it = places.begin(); it != places.end();) {
        Place& p = it->second;
        bool here = p.busy;
        for (std::size_t i = 0; i < o.devices.size() && !here; ++i) here = placeOf(o.devices[i]) == it->first;
        if (!here && !p.port.empty()) here = lister.portOccupied(p.port).value_or(false);
        if (here || o.status == OpenStatus::Failed) {
            p.absentSince.reset();
            ++it;
            continue;
        }
        const std::uint64_t now = clock.now();
        if (!p.absentSince) p.absentSince = now;
        if (now - *p.absentSince >= (p.ran ? kLeftAfterRunMs : 0u))
            it = places.erase(it);
        else
            ++it;
    }
}

}  // namespace

int flashAll(const BatchSetup& s, Console& console, Report& whole, std::vector<BoardResult>& boards) {
    Session lister(*s.ops, s.limits, s.clock, nullptr, s.stop);
    lister.setDeviceId(s.id);
    // Up to --wait for the first device; then every device present then.
    const std::uint64_t start = s.clock.now();
    OpenResult o;
    for (;;) {
        o = lister.list();
        if (o.status == OpenStatus::Failed) {
            whole.error = "the system failed while the devices were searched";
            return kExitTransfer;
        }
        if (!o.devices.empty() || inaccessibleOf(o) > 0) break;
        if (stopped(s)) {
            whole.error = stoppedBy() + " while waiting for a device";
            return stoppedExit();
        }
        const std::uint64_t waited = s.clock.now() - start;
        if (waited >= s.waitMs) {
            whole.error = s.waitMs > 0 ? fmt::format("no device {:04X}:{:04X} appeared within {:g} s", s.id.vendorId, s.id.productId,
                                                     s.waitMs / 1000.0)
                                       : fmt::format("no device {:04X}:{:04X} present", s.id.vendorId, s.id.productId);
            whole.hints.push_back("are the devices in their bootloader? --wait SECONDS waits for the first to appear");
            return kExitNoDevice;
        }
        s.clock.sleep(static_cast<std::uint32_t>(std::min<std::uint64_t>(kPresenceCheckMs, s.waitMs - waited)));
    }
    for (const ListedDevice& d : o.devices) whole.devices.push_back(DeviceEntry{toUtf8(d.path), d.port, d.versionNumber, std::nullopt, {}});
    whole.reached.searched = true;
    whole.inaccessible = inaccessibleOf(o);
    console.info(fmt::format("flashing {} device{} at once{}", o.devices.size(), o.devices.size() == 1 ? "" : "s",
                             s.sim != nullptr ? " (simulated)" : ""));

    {
        BatchProgress progress(console);
        std::list<Worker> workers;
        std::promise<void> open;
        const std::shared_future<void> gate = open.get_future().share();
        for (std::size_t i = 0; i < o.devices.size(); ++i)
            workers.emplace_back(s, progress, taskFor(s, o.devices[i].path, o.devices[i].port, i + 1)).start(gate);
        open.set_value();
        for (Worker& w : workers) {
            boards.push_back(w.join());
            if (s.finished) s.finished(boards.back());
        }
        progress.finish();
    }
    // Those the search could not open are boards that were not flashed.
    // Each by its path where the system told it.
    const char* named = o.search.presenceKnown ? o.search.presence.paths : "";
    for (std::uint32_t i = 0; i < whole.inaccessible; ++i) {
        boards.push_back(inaccessibleBoard(boards.size() + 1, named, "the device is present but this user may not open it",
                                           s.id));
        if (*named != '\0') named += std::strlen(named) + 1;
    }
    int code = kExitOk;
    for (const BoardResult& b : boards) code = mostSerious(code, b.report.exitCode);
    return code;
}

int runStation(const BatchSetup& s, Console& console, Report& whole, std::vector<BoardResult>& boards) {
    std::unique_ptr<sim::World::Participant> inTime;
    if (s.sim != nullptr) inTime = s.sim->shareTime();
    Session lister(*s.ops, s.limits, s.clock, nullptr, s.stop);
    lister.setDeviceId(s.id);
    std::map<std::string, Place> places;  // where a board is or was flashed, until it leaves
    BatchProgress progress(console);
    std::list<std::pair<std::string, Worker>> active;
    std::size_t started = 0;
    std::uint32_t inaccessible = 0;
    int code = kExitOk;
    bool logLost = false;

    console.info(fmt::format("station: flashing {} as each board is plugged in{}; Ctrl-C between boards ends it",
                             s.file, s.count ? fmt::format(", {} board{}", *s.count, *s.count == 1 ? "" : "s") : ""));
    const auto reap = [&](bool all) {
        for (auto it = active.begin(); it != active.end();) {
            if (!all && !it->second.done()) {
                ++it;
                continue;
            }
            BoardResult r = it->second.join();
            if (s.finished) s.finished(r);
            progress.remove(it->second.row(), false);
            Place& place = places[it->first];
            place.busy = false;
            place.ran = r.report.ran;
            boards.push_back(r);
            code = mostSerious(code, r.report.exitCode);
            const BatchTally t = tallyOf(boards);
            progress.line(fmt::format("{}  ({} passed, {} failed)", boardLine(r), t.passed, t.failed + t.stopped));
            if (s.log != nullptr && !logLost) {
                const std::string e = s.log->append(boardLogLine(r, s.file, s.imageCrc, s.sha256, utcNow()));
                if (!e.empty()) {
                    // A line that keeps no record of its boards stops taking them.
                    logLost = true;
                    whole.error = e + "; no further board is taken";
                    code = mostSerious(code, kExitUsage);
                }
            }
            it = active.erase(it);
        }
    };

    for (;;) {
        reap(false);
        if (stopped(s) || logLost) break;
        if (s.count && started >= *s.count) {
            if (active.empty()) break;
        } else {
            const OpenResult o = lister.list();
            forgetLeft(places, o, lister, s.clock);
            // New boards: a bootloader at a place that holds none.
            for (std::size_t i = 0; i < o.devices.size() && !(s.count && started >= *s.count); ++i) {
                const std::string place = placeOf(o.devices[i]);
                if (places.count(place) != 0) continue;
                places[place] = Place{o.devices[i].port};
                auto& w = active.emplace_back(std::piecewise_construct, std::forward_as_tuple(place),
                                              std::forward_as_tuple(s, progress, taskFor(s, o.devices[i].path, o.devices[i].port, ++started)));
                w.second.start({});
            }
            const std::uint32_t n = inaccessibleOf(o);
            if (n > inaccessible) {
                progress.line(fmt::format("vellix: a device {:04X}:{:04X} is present but this user may not open it; {}",
                                          s.id.vendorId, s.id.productId, accessFix(s.id).front()));
            }
            inaccessible = n;
        }
        // A simulated line with nothing more to come ends by itself.
        if (s.sim != nullptr && active.empty() && s.sim->settled()) {
            whole.notes.push_back("the simulated line has no more boards to come");
            break;
        }
        s.clock.sleep(kPresenceCheckMs);
    }
    // The boards still at work wait on the clock, which no longer waits for this thread.
    inTime.reset();
    reap(true);
    progress.finish();
    if (stopped(s)) whole.notes.push_back(fmt::format("station stopped by {}", stopName(stopSignal())));
    return code;
}

}  // namespace vellix::cli
