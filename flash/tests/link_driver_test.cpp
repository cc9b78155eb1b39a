// The blocking driver and the session over the simulated world: the sample
// flashed end to end, and under faults, beside the plainest host's flash (one
// exchange after the other, over the exports' own exchange()) on an
// identical world. With window 1 both must put the same reports on the wire
// at the same virtual times and come to the same report; wider windows must
// flash the same image and never count a doubtful record.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/simulated_system.h"
#include "flash/hex_file.h"
#include "host/link_driver.h"
#include "flash/record_plan.h"
#include "flash/send_plan.h"
#include "host/session.h"
#include "exports/exchange.h"
#include "sim/world.h"

namespace vellix::flash {
namespace {

constexpr sim::InterfaceId kBootloader = 0;  // the simulated system attaches it first

const HexFile& sample() {
    static const HexFile file = [] {
        std::ifstream in(VELLIX_SAMPLE_HEX, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ParseResult parsed = parseHexFile(text, nullptr);
        EXPECT_TRUE(parsed.ok()) << "cannot read " << VELLIX_SAMPLE_HEX;
        return parsed.file;
    }();
    return file;
}

// Frames and acknowledgements as the observer sees them; it may press
// cancel once a given record is acknowledged.
struct Watch : FlashObserver {
    std::vector<std::string> log;
    std::atomic<bool> cancel{false};
    std::optional<std::size_t> cancelAfter;
    bool cancelOnVersion = false;  // once the version request is out

    void frame(Direction d, const std::uint8_t* b, std::size_t n) override {
        log.push_back((d == Direction::Sent ? "> " : "< ") + sim::hex(b, n));
        if (cancelOnVersion && d == Direction::Sent && n > 2 && b[1] == kDle && b[2] == code(BootCommand::GetVersion))
            cancel = true;  // the command byte 0x01 goes escaped
    }
    void recordAcknowledged(std::size_t index, const Progress&) override { acknowledged(index); }
    void acknowledged(std::size_t index) {
        log.push_back("ack " + std::to_string(index));
        if (cancelAfter && *cancelAfter == index) cancel = true;
    }
};

struct Scenario {
    std::string name;
    sim::Scenario sim;
    bool erase = true, run = false, packed = false;
    std::function<void(sim::World&)> fault;  // scheduled at faultAtMs
    std::uint64_t faultAtMs = 0;
    std::optional<std::size_t> cancelAfter;
    bool cancelOnVersion = false;
};

std::ostream& operator<<(std::ostream& os, const Scenario& s) { return os << s.name; }

void watchAs(Watch& watch, const Scenario& s) {
    watch.cancelAfter = s.cancelAfter;
    watch.cancelOnVersion = s.cancelOnVersion;
}

// How a run ended.
enum class Ending { Done, Refused, TransferFailed, Cancelled };

// Everything a run comes to.
struct Outcome {
    Ending status{};
    StepKind step{};
    ExchangeResult exchange{};
    std::optional<LinkEvent> event;
    std::vector<std::uint8_t> reply;
    std::size_t acknowledged = 0;
    std::optional<std::size_t> failedRecord;
    std::uint64_t dataBytes = 0;
    bool erased = false, ran = false, versionRead = false;
    std::optional<std::array<int, 3>> version;
    std::size_t requests = 0, replies = 0;
    std::uint64_t elapsedMs = 0;
    std::vector<sim::Report> deviceGot;
    std::vector<std::string> watched;
    std::size_t uncertainBegin = 0, uncertainEnd = 0;  // the machine's only
    std::vector<ImageRun> image;
};

std::vector<HexRecord> recordsOf(const Scenario& s) {
    return s.packed ? planPackedRecords(sample()).records : planFileRecords(sample()).records;
}

void strike(const Scenario& s) {
    if (s.fault) sim::world().schedule(s.faultAtMs, s.fault);
}

void finishOutcome(Outcome& o, sim::SimulatedSystem& system, std::uint64_t start, Watch& watch) {
    o.elapsedMs = sim::world().now() - start;
    o.deviceGot = sim::world().writtenTo(kBootloader);
    o.watched = watch.log;
    o.image = system.programmedImage();
}

std::optional<std::array<int, 3>> versionOf(const std::optional<BootVersion>& v) {
    if (!v) return std::nullopt;
    return std::array<int, 3>{v->versionHigh, v->versionLow, v->versionExtra};
}

std::size_t usedLength(const std::uint8_t* bytes, std::size_t n) {
    while (n > 0 && bytes[n - 1] == 0) --n;
    return n;
}

// The flash as the plainest host makes it: erase, every record, the
// version, the jump, each one exchange() over one open link, stopping at
// the first step that is not acknowledged or whose transfer failed (a
// version reply that does not decode is no failure). A cancel keeps the next
// request from going out. Each step keeps its first failure event.
Outcome byExchanges(const Scenario& s) {
    const auto records = recordsOf(s);
    sim::SimulatedSystem system(s.sim);
    Watch watch;
    watchAs(watch, s);
    std::optional<LinkEvent> event;
    const auto keepFirst = [](void* user, const LinkEvent& e) {
        auto& kept = *static_cast<std::optional<LinkEvent>*>(user);
        if (!kept) kept = e;
    };
    const LinkContext ctx{&system.ops(), kReadTimeoutMs, kEraseReadTimeoutMs, kWriteAttemptTimeoutMs,
                          EventSink{keepFirst, &event}};
    DeviceLink link{};
    openLink(link, ctx);
    EXPECT_EQ(findDevice(link, ctx), 1);
    strike(s);
    const std::uint64_t start = sim::world().now();
    Outcome o;
    Packet reply{};
    const auto step = [&](StepKind kind, BootCommand command, const Packet& request) {
        o.step = kind;
        o.exchange = ExchangeResult{TransferOutcome::NoDevice, TransferOutcome::NoDevice, false};
        o.event.reset();
        std::memset(&reply, 0, sizeof reply);
        if (watch.cancel) {
            o.status = Ending::Cancelled;
            return false;
        }
        event.reset();
        watch.frame(Direction::Sent, request.bytes, static_cast<std::size_t>(request.writePos) + 1);
        ++o.requests;
        o.exchange = exchange(link, ctx, command, request, reply);
        o.event = event;
        const bool hasReply = command != BootCommand::JumpToApplication;
        if (hasReply && o.exchange.reply == TransferOutcome::Done) {
            ++o.replies;
            watch.frame(Direction::Received, reply.bytes, usedLength(reply.bytes, kPacketBytes));
        } else {
            o.exchange.accepted = false;  // nothing arrived to be judged
        }
        if (o.exchange.request != TransferOutcome::Done || (hasReply && o.exchange.reply != TransferOutcome::Done)) {
            o.status = Ending::TransferFailed;
            return false;
        }
        if (hasReply && !o.exchange.accepted) {
            o.status = Ending::Refused;
            return false;
        }
        return true;
    };
    Packet request;
    bool ok = true;
    if (s.erase) {
        buildCommandRequest(request, BootCommand::EraseFlash);
        ok = o.erased = step(StepKind::Erase, BootCommand::EraseFlash, request);
    }
    for (std::size_t i = 0; ok && i < records.size(); ++i) {
        EXPECT_TRUE(buildRecordFrame(records[i], request));
        ok = step(StepKind::Record, BootCommand::FlashRecord, request);
        if (!ok) {
            o.failedRecord = i;
            break;
        }
        ++o.acknowledged;
        o.dataBytes += imageBytes(records[i]);
        watch.acknowledged(i);
    }
    if (ok) {
        buildCommandRequest(request, BootCommand::GetVersion);
        ok = step(StepKind::Version, BootCommand::GetVersion, request);
        o.versionRead = o.exchange.reply == TransferOutcome::Done;
        if (ok) o.version = versionOf(decodeVersion(reply));
        if (!ok && o.status == Ending::Refused) ok = true;
    }
    if (ok && s.run) {
        buildCommandRequest(request, BootCommand::JumpToApplication);
        ok = o.ran = step(StepKind::Jump, BootCommand::JumpToApplication, request);
    }
    if (ok) o.status = Ending::Done;
    o.reply.assign(reply.bytes, reply.bytes + kPacketBytes);
    closeLink(link, ctx);
    finishOutcome(o, system, start, watch);
    return o;
}

Ending endingOf(StopReason r) {
    switch (r) {
        case StopReason::Done: return Ending::Done;
        case StopReason::Refused: return Ending::Refused;
        case StopReason::Cancelled: return Ending::Cancelled;
        case StopReason::TransferFailed:
        case StopReason::OutOfStep:
        case StopReason::NoMemory: break;
    }
    return Ending::TransferFailed;
}

// The machine's words for a transfer in the link's, to hold them against
// the plainest host's.
TransferOutcome asLink(Transfer t) {
    switch (t) {
        case Transfer::None: return TransferOutcome::NoDevice;
        case Transfer::Done: return TransferOutcome::Done;
        case Transfer::Failed: return TransferOutcome::Failed;
        case Transfer::TimedOut: return TransferOutcome::TimedOut;
    }
    return TransferOutcome::NoDevice;
}

std::optional<LinkEvent> asLink(const std::optional<TransferEvent>& e) {
    if (!e) return std::nullopt;
    const bool write = e->kind == TransferEventKind::WriteFailed;
    return LinkEvent{write ? LinkEventKind::WriteFailed : LinkEventKind::ReadFailed, e->timedOut, e->errorCode};
}

void fromReport(Outcome& o, const FlashReport& r) {
    o.status = endingOf(r.reason);
    o.step = r.last.kind;
    o.exchange = ExchangeResult{asLink(r.last.request), asLink(r.last.reply), r.last.accepted};
    o.event = asLink(r.last.event);
    o.reply.assign(r.last.received.bytes, r.last.received.bytes + kPacketBytes);
    o.acknowledged = r.acknowledged;
    o.failedRecord = r.failedRecord;
    o.dataBytes = r.dataBytes;
    o.erased = r.erased;
    o.ran = r.ran;
    o.versionRead = r.versionRead;
    o.version = versionOf(r.version);
    o.uncertainBegin = r.uncertainBegin;
    o.uncertainEnd = r.uncertainEnd;
}

// The engine's session: open, then flash with window 1.
Outcome throughSession(const Scenario& s) {
    const auto records = recordsOf(s);
    sim::SimulatedSystem system(s.sim);
    Watch watch;
    watchAs(watch, s);
    Outcome o;
    std::uint64_t start = 0;
    {
        Session session(system.ops(), SessionLimits{}, system.clock(), &watch, &watch.cancel);
        EXPECT_EQ(session.open(0, false).status, OpenStatus::Opened);
        strike(s);
        start = sim::world().now();
        fromReport(o, session.flash(records, FlashOptions{s.erase, s.run, 1}));
        o.requests = session.requestsSent();
        o.replies = session.roundTrips();
    }
    finishOutcome(o, system, start, watch);
    return o;
}

// The machine over the driver, with `window` requests in flight.
Outcome driven(const Scenario& s, std::uint32_t window) {
    const auto records = recordsOf(s);
    std::vector<PlanStep> plan;
    EXPECT_TRUE(planFromRecords(records, PlanOptions{s.erase, s.run}, plan));
    sim::SimulatedSystem system(s.sim);
    Watch watch;
    watchAs(watch, s);
    const LinkContext ctx{&system.ops(), kReadTimeoutMs, kEraseReadTimeoutMs, kWriteAttemptTimeoutMs,
                          EventSink{nullptr, nullptr}};
    DeviceLink link{};
    openLink(link, ctx);
    EXPECT_EQ(findDevice(link, ctx), 1);
    strike(s);
    const std::uint64_t start = sim::world().now();
    SessionMachine machine(plan, MachineOptions{window, ctx.readTimeoutMs, ctx.eraseReadTimeoutMs});
    const LinkRun run = runOverLink(machine, link, ctx, LinkDriverOptions{&watch.cancel, &watch});
    closeLink(link, ctx);
    Outcome o;
    fromReport(o, run.report);
    o.requests = run.requestsSent;
    o.replies = run.repliesRead;
    finishOutcome(o, system, start, watch);
    return o;
}

bool sameImage(const std::vector<ImageRun>& a, const std::vector<ImageRun>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].address != b[i].address || a[i].bytes != b[i].bytes) return false;
    return true;
}

Scenario scenario(std::string name, const std::function<void(Scenario&)>& shape = {}) {
    Scenario s;
    s.name = std::move(name);
    if (shape) shape(s);
    return s;
}

std::vector<Scenario> scenarios() {
    const std::size_t records = planFileRecords(sample()).records.size();
    const auto last = static_cast<std::uint32_t>(records);
    return {
        scenario("the sample"),
        scenario("the sample, then the jump", [](Scenario& s) { s.run = true; }),
        scenario("the sample without the erase", [](Scenario& s) { s.erase = false; }),
        scenario("the sample packed, then the jump", [](Scenario& s) { s.packed = s.run = true; }),
        scenario("a device silent from the start", [](Scenario& s) { s.sim.silentAfter = 0; }),
        scenario("a device silent after 5 records", [](Scenario& s) { s.sim.silentAfter = 5; }),
        scenario("the first record refused", [](Scenario& s) { s.sim.refuseRecord = 1; }),
        scenario("record 7 refused", [](Scenario& s) { s.sim.refuseRecord = 7; }),
        scenario("the last record refused", [last](Scenario& s) { s.sim.refuseRecord = last; }),
        // The device leaves as the reply comes in; the next write, waiting
        // for its frame, meets the unplugged device.
        scenario("unplugged after the first record", [](Scenario& s) { s.sim.unplugAfter = 1; }),
        scenario("unplugged after 10 records, with the jump",
                 [](Scenario& s) { s.sim.unplugAfter = 10; s.run = true; }),
        scenario("unplugged after the last record", [last](Scenario& s) { s.sim.unplugAfter = last; }),
        scenario("writes failing a while, then through",
                 [](Scenario& s) {
                     s.faultAtMs = 45;
                     s.fault = [](sim::World& w) { w.faults(kBootloader).writeFailures = 20; };
                 }),
        scenario("writes failing for good in the middle",
                 [](Scenario& s) {
                     s.faultAtMs = 45;
                     s.fault = [](sim::World& w) { w.faults(kBootloader).writeFailures = 1000; };
                 }),
        scenario("a write that hangs",
                 [](Scenario& s) {
                     s.faultAtMs = 45;
                     s.fault = [](sim::World& w) { w.faults(kBootloader).writeHangs = true; };
                 }),
        scenario("a read that fails",
                 [](Scenario& s) {
                     s.faultAtMs = 45;
                     s.fault = [](sim::World& w) { w.faults(kBootloader).readFailures = 1; };
                 }),
        scenario("cancel after record 3", [](Scenario& s) { s.cancelAfter = 3; }),
        scenario("cancel after the last record", [records](Scenario& s) { s.cancelAfter = records - 1; }),
        // Checked between exchanges: one that comes after the last request is too late.
        scenario("cancel while the version's reply is awaited", [](Scenario& s) { s.cancelOnVersion = true; }),
        scenario("cancel while the version's reply is awaited, before the jump",
                 [](Scenario& s) { s.cancelOnVersion = s.run = true; }),
    };
}

class SessionBesideExchanges : public ::testing::TestWithParam<Scenario> {
protected:
    void TearDown() override { sim::world().reset(); }
};

TEST_P(SessionBesideExchanges, SameWireSameReport) {
    const Scenario& s = GetParam();
    const Outcome a = byExchanges(s);
    const Outcome b = throughSession(s);

    EXPECT_EQ(b.status, a.status);
    EXPECT_EQ(b.step, a.step);
    EXPECT_EQ(b.exchange.request, a.exchange.request);
    EXPECT_EQ(b.exchange.reply, a.exchange.reply);
    EXPECT_EQ(b.exchange.accepted, a.exchange.accepted);
    EXPECT_EQ(b.reply, a.reply);
    EXPECT_EQ(b.acknowledged, a.acknowledged);
    EXPECT_EQ(b.failedRecord, a.failedRecord);
    EXPECT_EQ(b.dataBytes, a.dataBytes);
    EXPECT_EQ(b.erased, a.erased);
    EXPECT_EQ(b.ran, a.ran);
    EXPECT_EQ(b.versionRead, a.versionRead);
    EXPECT_EQ(b.version, a.version);
    EXPECT_EQ(b.requests, a.requests);
    EXPECT_EQ(b.replies, a.replies);
    EXPECT_EQ(b.elapsedMs, a.elapsedMs);
    EXPECT_TRUE(b.deviceGot == a.deviceGot) << "the device got other reports";
    EXPECT_EQ(b.watched, a.watched);
    EXPECT_TRUE(sameImage(b.image, a.image));
    // A failed write keeps its own failure, not that of the read after it.
    ASSERT_EQ(b.event.has_value(), a.event.has_value());
    if (a.event) {
        EXPECT_EQ(b.event->kind, a.event->kind);
        EXPECT_EQ(b.event->timedOut, a.event->timedOut);
        EXPECT_EQ(b.event->errorCode, a.event->errorCode);
    }

    // What the run must come to, whoever ran it.
    if (b.status == Ending::Done) {
        EXPECT_TRUE(sameImage(b.image, sample().image)) << "a good flash left another image";
        EXPECT_TRUE(b.version.has_value());
        EXPECT_EQ(b.uncertainBegin, b.uncertainEnd);
    } else if (b.status != Ending::Cancelled) {
        EXPECT_EQ(b.uncertainEnd - b.uncertainBegin, 1u) << "window 1: only the failing request is in doubt";
    }
    // The driver alone, as the session runs it.
    const Outcome c = driven(s, 1);
    EXPECT_EQ(c.status, b.status);
    EXPECT_TRUE(c.deviceGot == b.deviceGot);
    EXPECT_EQ(c.watched, b.watched);
}

INSTANTIATE_TEST_SUITE_P(Flashes, SessionBesideExchanges, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                             std::string n;
                             for (char c : info.param.name) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return n;
                         });

// --- several requests in flight over the simulated device -----------------

class DriverWindow : public ::testing::TestWithParam<std::uint32_t> {
protected:
    void TearDown() override { sim::world().reset(); }
};

TEST_P(DriverWindow, FlashesTheSampleWhole) {
    for (const bool packed : {false, true}) {
        const Scenario s = scenario("sample", [packed](Scenario& x) { x.packed = packed; x.run = true; });
        const Outcome o = driven(s, GetParam());
        const std::size_t records = recordsOf(s).size();
        EXPECT_EQ(o.status, Ending::Done);
        EXPECT_EQ(o.acknowledged, records);
        EXPECT_EQ(o.dataBytes, sample().dataBytes);
        EXPECT_TRUE(o.ran);
        EXPECT_TRUE(sameImage(o.image, sample().image));
        EXPECT_EQ(o.requests, records + 3);
        EXPECT_EQ(o.replies, records + 2);
    }
}

// Whether the device's flash holds the data of the first n records, each at
// the address its base and offset give.
bool holdsRecords(const std::vector<HexRecord>& records, std::size_t n, const std::vector<ImageRun>& image) {
    std::uint32_t base = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const HexRecord& r = records[i];
        if (r.type == kExtendedLinear) base = static_cast<std::uint32_t>((r.data[0] << 24) | (r.data[1] << 16));
        if (r.type != kData) continue;
        const std::uint64_t at = std::uint64_t{base} + r.offset;
        bool found = false;
        for (const ImageRun& run : image)
            if (at >= run.address && at + r.data.size() <= run.address + run.bytes.size())
                found = std::equal(r.data.begin(), r.data.end(), run.bytes.begin() + static_cast<std::ptrdiff_t>(at - run.address));
        if (!found) return false;
    }
    return true;
}

// The plan position of the first record after the last drain before
// `record` (0-based): the erase, the base record alone, then stretches of
// kDrainEvery; with window 1 every record is its own drain.
std::size_t lastDrainBefore(std::size_t record, std::uint32_t window) {
    if (window == 1) return 1 + record;
    if (record == 0) return 1;
    return 2 + (record - 1) / kDrainEvery * kDrainEvery;
}

// A refusal, a silence or an unplug in the middle of the window: the count
// stops at the last drain, everything since is uncertain, nothing goes out
// after the fault, and every record counted is in the device's flash.
TEST_P(DriverWindow, FaultInTheWindow) {
    const std::uint32_t window = GetParam();
    struct Fault {
        const char* name;
        std::function<void(Scenario&)> shape;
        Ending status;
        std::size_t record;  // 0-based: the record whose exchange stops the flash
    };
    const std::vector<Fault> faults = {
        {"refused record 6", [](Scenario& s) { s.sim.refuseRecord = 6; }, Ending::Refused, 5},
        {"silent after 6", [](Scenario& s) { s.sim.silentAfter = 6; }, Ending::TransferFailed, 6},
        {"refused record 40", [](Scenario& s) { s.sim.refuseRecord = 40; }, Ending::Refused, 39},
        {"unplugged after 5", [](Scenario& s) { s.sim.unplugAfter = 5; }, Ending::TransferFailed, 5},
    };
    const auto records = planFileRecords(sample()).records;
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        const Scenario s = scenario(f.name, f.shape);
        const Outcome o = driven(s, window);
        EXPECT_EQ(o.status, f.status);
        EXPECT_FALSE(o.versionRead);
        // Plan positions: the erase first, then record i at 1 + i.
        const std::size_t drained = lastDrainBefore(f.record, window);
        EXPECT_EQ(o.acknowledged, drained - 1);
        EXPECT_EQ(o.uncertainBegin, drained);
        EXPECT_GT(o.uncertainEnd, 1 + f.record);
        EXPECT_LE(o.uncertainEnd, 1 + f.record + window);
        EXPECT_EQ(o.requests, o.uncertainEnd) << "nothing sent after the fault";
        if (window == 1) {
            EXPECT_EQ(o.uncertainEnd - o.uncertainBegin, 1u);
        }
        // The device leaves as the fifth reply comes in: the exchange that
        // meets it is the next one, a write with others still in flight.
        if (s.sim.unplugAfter) {
            EXPECT_GE(o.failedRecord, f.record);
        } else {
            EXPECT_EQ(o.failedRecord, f.record);
        }
        EXPECT_TRUE(holdsRecords(records, o.acknowledged, o.image)) << "a record counted that is not in the flash";
    }
}

// A device that takes every report and loses one that comes while it still
// programs: harmless one request at a time, caught with more in flight.
TEST_P(DriverWindow, ADeviceThatDropsReportsWhileBusy) {
    const std::uint32_t window = GetParam();
    Scenario s = scenario("drops while busy", [](Scenario& x) {
        x.packed = true;
        x.sim.usb.flowControl = false;
        x.sim.usb.programUsPer4Bytes = 100;  // a 52-byte record: 1.3 ms, past the next frame
    });
    const auto records = recordsOf(s);
    const Outcome o = driven(s, window);
    if (window == 1) {
        EXPECT_EQ(o.status, Ending::Done);
        EXPECT_TRUE(sameImage(o.image, sample().image));
        return;
    }
    EXPECT_EQ(o.status, Ending::TransferFailed) << "a lost report shows as a reply that never comes";
    EXPECT_FALSE(o.versionRead);
    EXPECT_LT(o.acknowledged, records.size());
    EXPECT_TRUE(holdsRecords(records, o.acknowledged, o.image)) << "a record counted that the device lost";
    EXPECT_GT(o.uncertainEnd, o.uncertainBegin);
    EXPECT_EQ(o.requests, o.uncertainEnd) << "nothing sent after the drain that failed";
}

INSTANTIATE_TEST_SUITE_P(InFlight, DriverWindow, ::testing::Values(1u, 2u, 4u),
                         [](const ::testing::TestParamInfo<std::uint32_t>& info) {
                             return "window" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace vellix::flash
