// The engine as the web page calls it: plain C functions over one opaque
// handle, compiled to WebAssembly. The page's JavaScript copies the file's
// bytes into the handle's buffer, asks for the check and the send plan, and
// drives the session; records and reports come back as JSON text that stays
// valid until the next call on the same handle.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "flash/file_kind.h"
#include "flash/hex_file.h"
#include "flash/image.h"
#include "flash/late_replies.h"
#include "flash/record_plan.h"
#include "flash/send_plan.h"
#include "flash/session_machine.h"
#include "web/engine/json_out.h"

#if defined(__EMSCRIPTEN__)
#include <emscripten/emscripten.h>
#define VX_EXPORT extern "C" EMSCRIPTEN_KEEPALIVE
#else
#include <chrono>
#define VX_EXPORT extern "C"
#endif

namespace vellix::web {

// Larger than any HEX file a device's flash needs, small enough that the
// page never runs out of memory reading it.
constexpr std::size_t kMaxFileBytes = 32u << 20;

// The codes the page hands over with a failed transfer: the browser's
// "system" says no more than which of these happened.
constexpr std::uint32_t kWriteRejected = 1;  // sendReport's promise was rejected
constexpr std::uint32_t kDeviceGone = 2;     // the device disconnected
// The longest single wait for a late reply of the last session.
constexpr std::uint32_t kSettleWaitMs = 100;

// Longer than any file name a file system gives.
constexpr std::size_t kMaxNameBytes = 4096;

struct Engine {
    std::string input;
    std::string name;
    bool loaded = false;
    // Why the file is refused as a whole, in the flasher's words, and what to
    // do; empty when it is judged by its errors or taken.
    std::string refusal;
    std::vector<std::string> hints;
    flash::ParseResult parsed;
    flash::SendPlan plan;
    // The running session: its steps must outlive the machine.
    std::vector<flash::PlanStep> steps;
    std::optional<flash::SessionMachine> machine;
    flash::Action action{};
    std::uint8_t reply[kPacketBytes] = {};
    JsonOut out;
    // What the last session left owed; while `settling`, the Wait the page
    // was given reads one of those, not a reply of this session's.
    flash::LateReplies late;
    std::uint64_t lastSentMs = 0;
    bool settling = false;
};

// The page's clock (performance.now), in ms.
std::uint64_t nowMs() {
#if defined(__EMSCRIPTEN__)
    return static_cast<std::uint64_t>(emscripten_get_now());
#else
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
#endif
}

// A session ends: what its replies still owe is carried to the next.
void retire(Engine& e) {
    if (e.machine) e.late.owe(*e.machine, e.lastSentMs);
    e.machine.reset();
    e.settling = false;
}

namespace {

std::string hexText(std::uint64_t v, int digits) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(v));
    return text;
}

void writeFile(JsonOut& j, const Engine& e) {
    const flash::ParseResult& p = e.parsed;
    j.beginObject();
    j.field("ok", e.loaded);
    j.key("refusal");
    if (e.refusal.empty()) j.null(); else j.value(e.refusal);
    j.key("hints").beginArray();
    for (const std::string& h : e.hints) j.value(h);
    j.endArray();
    j.field("lines", p.file.lines);
    // The check keeps the first errors, and counts them all.
    j.key("errorCount").value(static_cast<std::uint64_t>(p.errorCount));
    j.key("errors").beginArray();
    for (std::size_t i = 0; i < p.errors.size(); ++i)
        j.beginObject().field("line", p.errors[i].line).field("reason", p.errors[i].reason).endObject();
    j.endArray();
    if (e.loaded) {
        j.key("fileRecords").value(static_cast<std::uint64_t>(p.file.records.size()));
        j.key("records").value(static_cast<std::uint64_t>(e.plan.records.size()));
        j.field("dataBytes", p.file.dataBytes);
        j.field("crc32", hexText(flash::imageCrc32(p.file.image), 8));
        j.key("addressRecordsAdded").value(static_cast<std::uint64_t>(e.plan.addressRecordsAdded));
        j.key("runs").beginArray();
        for (const flash::ImageRun& run : p.file.image)
            j.beginObject()
                .field("first", hexText(run.address, 8))
                .field("last", hexText(std::uint64_t{run.address} + run.bytes.size() - 1, 8))
                .key("bytes").value(static_cast<std::uint64_t>(run.bytes.size()))
                .endObject();
        j.endArray();
        j.key("splits").beginArray();
        for (const flash::Split& s : e.plan.splits)
            j.beginObject()
                .field("line", s.line)
                .key("parts").value(static_cast<std::uint64_t>(s.parts))
                .field("tooLong", s.tooLong)
                .field("crossesWindow", s.crossesWindow)
                .endObject();
        j.endArray();
    }
    j.endObject();
}

const char* stepName(flash::StepKind kind) {
    switch (kind) {
        case flash::StepKind::Erase: return "erase";
        case flash::StepKind::Record: return "record";
        case flash::StepKind::Version: return "version";
        case flash::StepKind::Jump: return "jump";
    }
    return "?";
}

const char* reasonName(flash::StopReason reason) {
    switch (reason) {
        case flash::StopReason::Done: return "done";
        case flash::StopReason::Refused: return "refused";
        case flash::StopReason::TransferFailed: return "transfer";
        case flash::StopReason::Cancelled: return "cancelled";
        case flash::StopReason::OutOfStep: return "out-of-step";
        case flash::StopReason::NoMemory: return "no-memory";
    }
    return "?";
}

const char* outcomeName(flash::Transfer outcome) {
    switch (outcome) {
        case flash::Transfer::Done: return "done";
        case flash::Transfer::Failed: return "failed";
        case flash::Transfer::TimedOut: return "timed-out";
        case flash::Transfer::None: return "none";
    }
    return "?";
}

void writeReport(JsonOut& j, const flash::FlashReport& r) {
    j.beginObject();
    j.field("ok", r.ok());
    j.field("reason", reasonName(r.reason));
    j.key("step").value(stepName(r.last.kind));
    j.key("stoppedAt").value(static_cast<std::uint64_t>(r.stoppedAt));
    j.field("request", outcomeName(r.last.request));
    j.field("reply", outcomeName(r.last.reply));
    j.key("errorCode");
    if (r.last.event) j.value(r.last.event->errorCode); else j.null();
    j.key("acknowledged").value(static_cast<std::uint64_t>(r.acknowledged));
    j.field("dataBytes", r.dataBytes);
    j.key("lastAcknowledged");
    if (r.lastAcknowledged) j.value(static_cast<std::uint64_t>(*r.lastAcknowledged)); else j.null();
    j.key("failedRecord");
    if (r.failedRecord) j.value(static_cast<std::uint64_t>(*r.failedRecord)); else j.null();
    j.key("uncertain").beginArray()
        .value(static_cast<std::uint64_t>(r.uncertainBegin))
        .value(static_cast<std::uint64_t>(r.uncertainEnd))
        .endArray();
    j.field("erased", r.erased);
    j.field("versionRead", r.versionRead);
    j.key("version");
    if (r.version) {
        const BootVersion& v = *r.version;
        std::string text = std::to_string(v.versionHigh) + "." + std::to_string(v.versionLow);
        if (v.versionExtra != 0) text += "." + std::to_string(v.versionExtra);
        j.value(text);
    } else {
        j.null();
    }
    j.field("ran", r.ran);
    j.endObject();
}

}  // namespace
}  // namespace vellix::web

using vellix::web::Engine;

VX_EXPORT Engine* vx_engine_new() { return new Engine(); }
VX_EXPORT void vx_engine_free(Engine* e) { delete e; }
VX_EXPORT std::uint32_t vx_max_file_bytes() { return vellix::web::kMaxFileBytes; }

// Room for n bytes of file, to be filled by the page before vx_load; null
// when the file is larger than any the engine takes.
VX_EXPORT std::uint8_t* vx_input(Engine* e, std::uint32_t n) {
    if (n > vellix::web::kMaxFileBytes) return nullptr;
    e->input.assign(n, '\0');
    e->loaded = false;
    return reinterpret_cast<std::uint8_t*>(e->input.data());
}

// Room for the file's name (UTF-8, n bytes), which the words about it use;
// null when it is longer than any name.
VX_EXPORT char* vx_name(Engine* e, std::uint32_t n) {
    if (n > vellix::web::kMaxNameBytes) return nullptr;
    e->name.assign(n, '\0');
    return e->name.data();
}

// Reads and checks the whole buffer, then plans what goes to the device:
// the file's records (pack = 0) or records rebuilt from the image (pack = 1).
// Returns 1 when the file may be flashed.
VX_EXPORT int vx_load(Engine* e, int pack) {
    using namespace vellix::flash;
    e->parsed = {};
    e->plan = {};
    e->refusal.clear();
    e->hints.clear();
    if (const FileKind kind = sniffFileKind(e->input); kind != FileKind::MaybeIntelHex) {
        e->refusal = e->name + ": " + notIntelHexReason(kind, e->name);
    } else {
        e->parsed = parseHexFile(e->input, nullptr);
        if (e->parsed.pastWindowEnd) e->hints.push_back(pastWindowEndHint(e->name));
        if (e->parsed.ok() && e->parsed.file.image.empty()) {
            e->refusal = noDataReason(e->name);
            e->hints.push_back(noDataHint());
        }
    }
    e->loaded = e->parsed.ok() && e->refusal.empty();
    if (e->loaded) e->plan = pack ? planPackedRecords(e->parsed.file) : planFileRecords(e->parsed.file);
    e->input.clear();
    e->input.shrink_to_fit();
    return e->loaded ? 1 : 0;
}

// The check's outcome: errors with their lines, or what will be sent.
VX_EXPORT const char* vx_file_json(Engine* e) {
    e->out.clear();
    vellix::web::writeFile(e->out, *e);
    return e->out.str().c_str();
}

// One planned record: the line it came from, its text, its data bytes.
VX_EXPORT const char* vx_record_json(Engine* e, std::uint32_t index) {
    e->out.clear();
    if (!e->loaded || index >= e->plan.records.size()) {
        e->out.null();
    } else {
        const vellix::flash::HexRecord& r = e->plan.records[index];
        e->out.beginObject()
            .field("line", r.line)
            .field("text", vellix::flash::recordText(r))
            .key("bytes").value(static_cast<std::uint64_t>(vellix::flash::imageBytes(r)))
            .field("madeUp", r.madeUp)
            .endObject();
    }
    return e->out.str().c_str();
}

// --- the session ----------------------------------------------------------
// The page's driver asks vx_next what to do, does it over WebHID and tells
// the machine what happened; the machine judges every reply and decides
// when the flash stops.

// A flash of the loaded file: the erase (unless erase is 0), every planned
// record, the version. Returns 0 when no valid file is loaded.
VX_EXPORT int vx_session_flash(Engine* e, int erase, std::uint32_t window) {
    using namespace vellix;
    vellix::web::retire(*e);
    e->steps.clear();
    if (!e->loaded) return 0;
    flash::PlanOptions plan;
    plan.erase = erase != 0;
    if (!flash::planFromRecords(e->plan.records, plan, e->steps)) return 0;
    flash::MachineOptions options;
    options.window = window;
    e->machine.emplace(e->steps, options);
    return 1;
}

// Starts the application: the jump alone.
VX_EXPORT int vx_session_start(Engine* e) {
    using namespace vellix;
    vellix::web::retire(*e);
    e->steps.assign(1, flash::commandStep(flash::StepKind::Jump));
    e->machine.emplace(e->steps, flash::MachineOptions{});
    return 1;
}

// What to do now: 0 send (then await the reply), 1 send with no reply,
// 2 wait for the reply, 3 wait for the write's outcome, 4 done. The
// action's details follow from the functions below. Before its first
// request a session waits for the replies the last one left owed, as
// replies that it drops.
VX_EXPORT int vx_next(Engine* e) {
    using namespace vellix::flash;
    if (!e->machine) return static_cast<int>(ActionKind::Done);
    e->settling = false;
    if (e->machine->handedOver() == 0 && e->machine->peek().kind != ActionKind::Done) {
        if (const auto waitMs = e->late.wait(vellix::web::nowMs(), e->machine->options())) {
            // In short waits, so that a cancel ends it soon.
            e->settling = true;
            e->action = Action{ActionKind::Wait, nullptr, std::min(*waitMs, vellix::web::kSettleWaitMs), 0};
            return static_cast<int>(e->action.kind);
        }
        e->late.forget();
    }
    e->action = e->machine->next();
    return static_cast<int>(e->action.kind);
}
VX_EXPORT const std::uint8_t* vx_action_request(Engine* e) {
    return e->action.request != nullptr ? e->action.request->bytes : nullptr;
}
VX_EXPORT std::uint32_t vx_action_timeout(Engine* e) { return e->action.timeoutMs; }
VX_EXPORT std::uint32_t vx_action_step(Engine* e) { return static_cast<std::uint32_t>(e->action.step); }
// 0 erase, 1 record, 2 version, 3 jump.
VX_EXPORT int vx_action_kind(Engine* e) {
    return e->machine && e->action.step < e->steps.size() ? static_cast<int>(e->steps[e->action.step].kind) : -1;
}

VX_EXPORT void vx_written(Engine* e) {
    e->lastSentMs = vellix::web::nowMs();
    if (e->machine) e->machine->written();
}
VX_EXPORT void vx_write_failed(Engine* e, std::uint32_t code) {
    e->lastSentMs = vellix::web::nowMs();
    if (e->machine) e->machine->writeFailed(code, false);
}
// Where the page puts a reply's 64 bytes before vx_reply.
VX_EXPORT std::uint8_t* vx_reply_buffer(Engine* e) { return e->reply; }
VX_EXPORT void vx_reply(Engine* e) {
    if (e->settling) return e->late.arrived();
    if (e->machine) e->machine->replyArrived(e->reply);
}
VX_EXPORT void vx_reply_timed_out(Engine* e) {
    if (e->settling) return;  // vx_next tells whether the time has passed
    if (e->machine) e->machine->replyTimedOut();
}
VX_EXPORT void vx_read_failed(Engine* e, std::uint32_t code) {
    if (e->settling) return e->late.forget();
    if (e->machine) e->machine->readFailed(code);
}
VX_EXPORT void vx_cancel(Engine* e) {
    if (e->machine) e->machine->cancel();
}

VX_EXPORT double vx_progress_records(Engine* e) {
    return e->machine ? static_cast<double>(e->machine->progress().recordsAcknowledged) : 0;
}
VX_EXPORT double vx_progress_bytes(Engine* e) {
    return e->machine ? static_cast<double>(e->machine->progress().bytesAcknowledged) : 0;
}
VX_EXPORT double vx_total_records(Engine* e) {
    return e->machine ? static_cast<double>(e->machine->progress().recordsTotal) : 0;
}
VX_EXPORT double vx_total_bytes(Engine* e) {
    return e->machine ? static_cast<double>(e->machine->progress().bytesTotal) : 0;
}
VX_EXPORT std::uint32_t vx_code_write_rejected() { return vellix::web::kWriteRejected; }
VX_EXPORT std::uint32_t vx_code_device_gone() { return vellix::web::kDeviceGone; }

// The session's report: final once vx_next said done.
VX_EXPORT const char* vx_report_json(Engine* e) {
    e->out.clear();
    if (!e->machine)
        e->out.null();
    else
        vellix::web::writeReport(e->out, e->machine->report());
    return e->out.str().c_str();
}
