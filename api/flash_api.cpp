// The C interface of vellix_flash.h over the engine. A handle is all the
// state there is; every entry point catches whatever the work below it
// throws (memory running out, in practice) and turns it into a result.
#ifndef VELLIX_FLASH_BUILDING
#define VELLIX_FLASH_BUILDING
#endif
#include "vellix/vellix_flash.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "host/system.h"
#include "api/text.h"
#include "digest/sha256.h"
#include "flash/file_kind.h"
#include "flash/hex_file.h"
#include "flash/image.h"
#include "flash/input_file.h"
#include "flash/send_plan.h"
#include "flash/session.h"

static_assert(VELLIX_FLASH_SOVERSION == VELLIX_FLASH_API_MAJOR, "the shared library's SONAME follows the API's major");

namespace {

using namespace vellix;
using namespace vellix::api;
using flash::FlashReport;
using flash::OpenResult;
using flash::OpenStatus;
using flash::StepKind;
using flash::StopReason;

// A file of more is no firmware image, and would only cost memory.
constexpr std::uint64_t kMaxFileBytes = flash::kMaxHexFileBytes;
constexpr std::uint32_t kMaxLimitMs = 86'400'000;
constexpr std::uint32_t kMaxWindow = 16;
// After a stop with requests unanswered: the replies still to come are read
// until none has come for this long (a device answers within milliseconds),
// at most this many.
constexpr std::uint32_t kDrainQuietMs = 200;
constexpr std::size_t kDrainMost = 64;

unsigned int clamp32(std::uint64_t n) { return n > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(n); }

// A handle's message. Setting it cannot fail: should memory run out for the
// text, a fixed one stands in.
class Message {
public:
    void set(std::string_view text) noexcept {
        try {
            text_.assign(text);
            fixed_ = nullptr;
        } catch (...) {
            fixed_ = "not enough memory for this call's message";
        }
    }
    const char* c_str() const noexcept { return fixed_ != nullptr ? fixed_ : text_.c_str(); }

private:
    std::string text_;
    const char* fixed_ = nullptr;
};

// Hands the engine's acknowledgements on to the host's callback.
class ProgressRelay : public flash::FlashObserver {
public:
    vellix_progress_fn fn = nullptr;
    void* user = nullptr;

    void report(std::uint64_t done, std::uint64_t total, std::uint64_t bytesDone, std::uint64_t bytesTotal) const {
        if (fn != nullptr) fn(user, clamp32(done), clamp32(total), bytesDone, bytesTotal);
    }
    void recordAcknowledged(std::size_t, const flash::Progress& p) override {
        report(p.recordsAcknowledged, p.recordsTotal, p.bytesAcknowledged, p.bytesTotal);
    }
};

}  // namespace

struct vellix_file {
    std::optional<flash::MemoryMap> map;
    std::optional<digest::Sha256> expected;  // the approved file's SHA-256
    bool loaded = false;
    std::string name;  // the path as given, for messages
    std::vector<flash::HexRecord> records;
    std::uint64_t dataBytes = 0;
    std::uint32_t crc = 0;
    std::vector<flash::HexError> errors;
    std::size_t errorTotal = 0;
    Message message;
    // Flashes using it, and a free that waits for them to end. Flashes take
    // the file as const: these are their bookkeeping, not the file's.
    mutable std::mutex useLock;
    mutable unsigned int users = 0;
    mutable bool freeing = false;

    void clear() noexcept {
        loaded = false;
        name.clear();
        records.clear();
        dataBytes = 0;
        crc = 0;
        errors.clear();
        errorTotal = 0;
    }
};

struct vellix_session {
    ProgressRelay relay;
    std::atomic<bool> cancel{false};
    // A call running, and a free that came during it: the call frees the
    // session on its way out, since it still uses it.
    std::mutex callLock;
    bool busy = false;
    bool freeing = false;
    flash::SessionLimits limits{};
    flash::Session session{host::systemBackend(), limits, host::systemClock(), &relay, &cancel};
    std::uint32_t window = 1;
    // The last list.
    std::vector<std::string> paths;
    std::vector<std::string> ports;
    // The device open, as a search named it, and whether it must be opened
    // afresh before the next command (a reply may still be on its way).
    std::u16string openPath;
    std::string openPathText;
    bool reopen = false;
    unsigned int acknowledged = 0;
    unsigned int failedLine = 0;
    Message message;
};

namespace {

// ---- the boundary -----------------------------------------------------------

// Sets the message that goes with a result.
vellix_result say(Message& m, vellix_result r, std::string_view text) noexcept {
    m.set(text);
    return r;
}

vellix_result noMemory(Message& m) noexcept {
    return say(m, VELLIX_NO_MEMORY, "not enough memory for this call; it was not done");
}

template <class Body>
vellix_result guardedCall(Message& m, Body&& body) noexcept {
    try {
        host::SystemScope scope;
        return body();
    } catch (const std::bad_alloc&) {
        return noMemory(m);
    } catch (const std::exception& e) {
        try {
            return say(m, VELLIX_TRANSFER_FAILED, std::string("the library failed unexpectedly: ") + e.what());
        } catch (...) {
        }
    } catch (...) {
    }
    return say(m, VELLIX_TRANSFER_FAILED, "the library failed unexpectedly");
}

void destroy(vellix_session* s) noexcept {
    try {
        host::SystemScope scope;
        delete s;  // the session closes its link
    } catch (...) {
        delete s;
    }
}

// One call on a session: refused while another runs on it, or once the
// session is to be freed.
template <class Body>
vellix_result onSession(vellix_session* s, Body&& body) noexcept {
    if (s == nullptr) return VELLIX_INVALID_ARGUMENT;
    {
        std::lock_guard<std::mutex> hold(s->callLock);
        if (s->busy || s->freeing) return VELLIX_INVALID_ARGUMENT;
        s->busy = true;
    }
    const vellix_result r = guardedCall(s->message, [&] { return body(*s); });
    bool freeing = false;
    {
        std::lock_guard<std::mutex> hold(s->callLock);
        s->busy = false;
        freeing = s->freeing;
    }
    if (freeing) destroy(s);
    return r;
}

// A file held by a flash from the call's start: a free meanwhile waits for
// the last one to end.
class FileUse {
public:
    explicit FileUse(const vellix_file* f) noexcept : f_(f) {
        if (f_ == nullptr) return;
        std::lock_guard<std::mutex> hold(f_->useLock);
        held_ = !f_->freeing;
        if (held_) ++f_->users;
    }
    ~FileUse() {
        if (!held_) return;
        bool last = false;
        {
            std::lock_guard<std::mutex> hold(f_->useLock);
            last = --f_->users == 0 && f_->freeing;
        }
        if (last) delete f_;
    }
    FileUse(const FileUse&) = delete;
    FileUse& operator=(const FileUse&) = delete;
    // False for no file, or one already freed (while a flash still held it).
    bool held() const { return held_; }

private:
    const vellix_file* f_;
    bool held_ = false;
};

// ---- files ------------------------------------------------------------------

// The whole file: a regular file of at most kMaxFileBytes.
std::optional<std::string> readWholeFile(const std::string& path, std::string& error) {
    std::optional<std::filesystem::path> name = fileSystemPath(path);
    if (!name) {
        error = "the file name is not UTF-8 text";
        return std::nullopt;
    }
    flash::FileRead r = flash::readRegularFile(*name, kMaxFileBytes);
    switch (r.problem) {
        case flash::FileProblem::None: return std::move(r.text);
        case flash::FileProblem::CannotOpen:
            error = "cannot open " + path + (r.reason.empty() ? "" : ": " + r.reason);
            break;
        case flash::FileProblem::Directory: error = path + " is a directory, not an Intel HEX file"; break;
        case flash::FileProblem::NotRegular:
            error = path + " is not a regular file (a device, pipe or socket): give an Intel HEX file";
            break;
        case flash::FileProblem::TooLarge:
            error = path + " is larger than 256 MiB, more than any device's flash as HEX text";
            break;
        case flash::FileProblem::CannotRead: error = "cannot read " + path; break;
    }
    return std::nullopt;
}

// `owned`, when given, holds the text: it goes once checked, before the plan
// is made, as do the file's address index (unless packing needs it) and its
// records, so that a file of many tiny records is never held three times.
vellix_result loadText(vellix_file& f, std::string_view text, std::string* owned, const std::string& name,
                       unsigned int flags) {
    // Another kind of file (ELF, S-records, an image) is named as what it is,
    // not read line by line.
    const flash::FileKind kind = flash::sniffFileKind(text);
    flash::ParseResult parsed;
    const std::optional<digest::Sha256> sha256 = digest::sha256Beside(text, [&] {
        if (kind == flash::FileKind::MaybeIntelHex) parsed = flash::parseHexFile(text, f.map ? &*f.map : nullptr);
    });
    if (owned != nullptr) std::string().swap(*owned);
    if (f.expected && !sha256)
        return say(f.message, VELLIX_SHA256_MISMATCH,
                   "the system computed no SHA-256 of " + name + ", so it cannot be known to be the approved file; "
                   "nothing was loaded");
    if (f.expected && *sha256 != *f.expected)
        return say(f.message, VELLIX_SHA256_MISMATCH,
                   name + " is not the approved file: its SHA-256 is " + digest::sha256Text(*sha256) +
                       ", the one expected " + digest::sha256Text(*f.expected) + "; nothing was loaded");
    if (kind != flash::FileKind::MaybeIntelHex)
        return say(f.message, VELLIX_INVALID_FILE, name + ": " + flash::notIntelHexReason(kind, name));
    if (parsed.outOfMemory) return say(f.message, VELLIX_NO_MEMORY, "not enough memory to check " + name);
    f.errorTotal = parsed.errorCount;
    f.errors = std::move(parsed.errors);
    if (!parsed.ok()) {
        const flash::HexError& first = f.errors.front();
        return say(f.message, VELLIX_INVALID_FILE,
                    name + " is not a valid Intel HEX file for this device (" + std::to_string(f.errorTotal) +
                        (f.errorTotal == 1 ? " error" : " errors") + "); the first: " + name + ":" +
                        std::to_string(first.line) + ": " + first.reason);
    }
    // Flashing it would only erase the device.
    if (parsed.file.image.empty())
        return say(f.message, VELLIX_INVALID_FILE, flash::noDataReason(name));
    const bool pack = (flags & VELLIX_LOAD_PACK) != 0;
    if (!pack) std::vector<flash::DataPiece>().swap(parsed.file.pieces);
    flash::SendPlan plan = pack ? flash::planPackedRecords(parsed.file) : flash::planFileRecords(parsed.file);
    std::vector<flash::FileRecord>().swap(parsed.file.records);
    std::vector<std::uint8_t>().swap(parsed.file.bytes);
    if (plan.outOfMemory) return say(f.message, VELLIX_NO_MEMORY, "not enough memory to plan the records of " + name);
    std::uint64_t bytes = 0;
    for (const flash::HexRecord& r : plan.records) bytes += flash::imageBytes(r);
    const std::uint32_t crc = flash::imageCrc32(parsed.file.image);
    char crcText[16];
    std::snprintf(crcText, sizeof crcText, "%08X", static_cast<unsigned>(crc));
    std::string summary = name + ": " + std::to_string(plan.records.size()) + " records to send, " + std::to_string(bytes) +
                       " data bytes, CRC-32 0x" + crcText +
                       (sha256 ? ", file SHA-256 " + digest::sha256Text(*sha256) : std::string());
    std::string kept = name;
    // Nothing below allocates: the file is loaded whole or not at all.
    f.records = std::move(plan.records);
    f.dataBytes = bytes;
    f.crc = crc;
    f.name = std::move(kept);
    f.loaded = true;
    f.message.set(summary);
    return VELLIX_OK;
}

template <class Body>
vellix_result onFile(vellix_file* f, Body&& body) noexcept {
    if (f == nullptr) return VELLIX_INVALID_ARGUMENT;
    return guardedCall(f->message, [&] { return body(*f); });
}

// ---- sessions ---------------------------------------------------------------

std::string seconds(std::uint32_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", ms / 1000.0);
    return text;
}

std::string versionText(const BootVersion& v) {
    return std::to_string(v.versionHigh) + "." + std::to_string(v.versionLow) + "." + std::to_string(v.versionExtra);
}

void forgetDevice(vellix_session& s) {
    s.openPath.clear();
    s.openPathText.clear();
    s.reopen = false;
}

std::string notAccessible(const DeviceSearch& search) {
    std::string which;
    if (search.presenceKnown != 0 && search.presence.firstPath[0] != 0)
        which = std::string(" (") + search.presence.firstPath + ", " + systemError(search.presence.firstError) + ")";
    return "a device 04D8:003C is present but this process may not open it" + which +
           ": on Linux install the udev rule that comes with Vellix, on Windows close any other program that holds "
           "the device";
}

// The result of an open that did not give a device.
vellix_result notOpened(vellix_session& s, const OpenResult& o, const std::string* path, std::uint32_t waitMs) {
    forgetDevice(s);
    const std::string where = path != nullptr ? " at " + *path : "";
    switch (o.status) {
        case OpenStatus::Opened: return VELLIX_OK;
        case OpenStatus::NoDevice:
            return say(s.message, VELLIX_NO_DEVICE,
                        waitMs > 0 ? "no device 04D8:003C appeared" + where + " within " + seconds(waitMs)
                                   : "no device 04D8:003C present" + where +
                                         ": is it in its bootloader? Wait for it to enumerate with a wait time");
        case OpenStatus::NotAccessible: return say(s.message, VELLIX_NOT_ACCESSIBLE, notAccessible(o.search));
        case OpenStatus::Several:
            return say(s.message, VELLIX_SEVERAL_DEVICES,
                        std::to_string(o.search.matching) +
                            " devices 04D8:003C are present: name the one to open by its path (vellix_list), or "
                            "take the first with VELLIX_OPEN_FIRST");
        case OpenStatus::Lost:
            return say(s.message, VELLIX_NO_DEVICE, "the device was listed but could not be opened: it may have just left");
        case OpenStatus::Interrupted: return say(s.message, VELLIX_CANCELLED, "cancelled while waiting for a device");
        case OpenStatus::Failed: break;
    }
    return say(s.message, VELLIX_TRANSFER_FAILED, "the system failed while the devices were searched");
}

bool stillPresent(vellix_session& s) {
    const OpenResult o = s.session.list();
    return o.status == OpenStatus::Failed ||
           std::any_of(o.devices.begin(), o.devices.end(), [&](const ListedDevice& d) { return d.path == s.openPath; });
}

// Before a command: a device open and, when a reply to an earlier request
// may still come, its late replies read and dropped on the handle they are
// owed on, so that none is taken for this command's; then opened afresh (a
// device unplugged and back needs new handles).
std::optional<vellix_result> ready(vellix_session& s) {
    if (s.reopen) {
        s.reopen = false;
        s.session.awaitLateReplies();
        OpenResult o = s.session.openPath(s.openPath, 0);
        if (o.status == OpenStatus::Opened) s.session.drain(std::min(s.limits.readTimeoutMs, kDrainQuietMs), kDrainMost);
        if (o.status != OpenStatus::Opened) {
            const std::string path = s.openPathText;
            if (o.status == OpenStatus::NoDevice || o.status == OpenStatus::Lost) {
                forgetDevice(s);
                return say(s.message, VELLIX_NO_DEVICE, "the device " + path + " has gone since the last command");
            }
            return notOpened(s, o, &path, 0);
        }
    }
    if (!s.session.isOpen())
        return say(s.message, VELLIX_NO_DEVICE, "no device is open on this session: open one first (vellix_open)");
    return std::nullopt;
}

// Counts of the link before a command, to tell afterwards whether a
// request is still unanswered.
struct Before {
    std::size_t sent;
    std::size_t read;
};

Before before(const vellix_session& s) { return Before{s.session.requestsSent(), s.session.roundTrips()}; }

// After a command: a request whose reply did not come (a time-out, a failed
// transfer, or a stop with several in flight) may still be answered, and
// that reply would be taken for the next command's. A fresh open reads from
// a fresh handle.
void settle(vellix_session& s, const Before& b, const FlashReport& r) {
    const std::size_t sent = s.session.requestsSent() - b.sent;
    const std::size_t read = s.session.roundTrips() - b.read;
    const std::size_t unanswered = sent - std::min(sent, read + (r.ran ? 1 : 0));
    if (s.session.inDoubt() || unanswered > 0) s.reopen = true;
}

std::string transferProblem(const flash::StepExchange& e, const flash::SessionLimits& limits) {
    const std::string code = e.event ? " (" + systemError(e.event->errorCode) + ")" : "";
    if (e.request == TransferOutcome::NoDevice) return "the device is not open";
    if (e.request == TransferOutcome::TimedOut) return "writing the request timed out";
    if (e.request == TransferOutcome::Failed) return "writing the request failed" + code;
    if (e.reply == TransferOutcome::TimedOut)
        return "no reply within " + seconds(e.kind == StepKind::Erase ? limits.eraseTimeoutMs : limits.readTimeoutMs);
    if (e.reply == TransferOutcome::Failed) return "reading the reply failed" + code;
    return "the transfer failed";
}

// The one place where what the engine reports becomes a result and its words.
vellix_result judge(vellix_session& s, const FlashReport& r, const std::string& what) {
    switch (r.reason) {
        case StopReason::Done: return VELLIX_OK;
        case StopReason::Refused:
            return say(s.message, VELLIX_REFUSED,
                        "the device refused " + what + ": its reply " +
                            (r.last.reply == TransferOutcome::Done ? "was " + hexBytes(r.last.received.bytes, 8) + " ..."
                                                                   : std::string("did not acknowledge it")));
        case StopReason::Cancelled: return say(s.message, VELLIX_CANCELLED, "cancelled before " + what);
        case StopReason::NoMemory:
            return say(s.message, VELLIX_NO_MEMORY, "not enough memory for " + what + "; nothing was sent");
        case StopReason::TransferFailed:
        case StopReason::OutOfStep: break;
    }
    const std::string problem = transferProblem(r.last, s.limits);
    if (!stillPresent(s)) return say(s.message, VELLIX_NO_DEVICE, "the device went away during " + what + " (" + problem + ")");
    // A failed write stays the failure, whatever the read after it came to.
    const bool timedOut = r.last.request == TransferOutcome::TimedOut ||
                          (r.last.request == TransferOutcome::Done && r.last.reply == TransferOutcome::TimedOut);
    const char* advice = flash::stillPendingAdvice(r.last);
    return say(s.message, timedOut ? VELLIX_TIMED_OUT : VELLIX_TRANSFER_FAILED,
               what + " failed: " + problem + (advice != nullptr ? std::string("; ") + advice : std::string()));
}

// One command of one step: erase, version, jump.
template <class Command>
vellix_result command(vellix_session& s, const char* what, Command&& run, FlashReport& report) {
    if (auto r = ready(s)) return *r;
    const Before b = before(s);
    report = run();
    settle(s, b, report);
    return judge(s, report, what);
}

std::string recordName(const vellix_file& f, std::size_t index) {
    return "record " + std::to_string(index + 1) + " (" + f.name + ":" + std::to_string(f.records[index].line) + ")";
}

vellix_result flashFile(vellix_session& s, const vellix_file& f, unsigned int flags) {
    const bool erase = (flags & VELLIX_FLASH_NO_ERASE) == 0;
    const bool run = (flags & VELLIX_FLASH_RUN) != 0;
    const Before b = before(s);
    s.relay.report(0, f.records.size(), 0, f.dataBytes);
    const FlashReport r = s.session.flash(f.records, flash::FlashOptions{erase, run, s.window});
    settle(s, b, r);
    s.acknowledged = clamp32(r.acknowledged);
    s.failedLine = r.failedRecord && *r.failedRecord < f.records.size() ? f.records[*r.failedRecord].line : 0;

    if (r.ok()) {
        std::string text = "flashed " + std::to_string(r.acknowledged) + " records, " + std::to_string(r.dataBytes) +
                           " data bytes, into " + s.openPathText;
        text += r.version ? "; bootloader version " + versionText(*r.version) : "; the version reply did not decode";
        if (r.ran) {
            text += "; started the application (the device has left its bootloader)";
            s.session.close();
            forgetDevice(s);
        }
        s.message.set(text);
        return VELLIX_OK;
    }
    const std::string what = r.last.kind == StepKind::Record && r.failedRecord && *r.failedRecord < f.records.size()
                                 ? recordName(f, *r.failedRecord)
                             : r.last.kind == StepKind::Erase   ? "the erase"
                             : r.last.kind == StepKind::Version ? "the version request"
                             : r.last.kind == StepKind::Jump    ? "the start of the application"
                                                                : "the first record";
    const vellix_result result = judge(s, r, what);
    std::string text = s.message.c_str();
    if (r.uncertainRecordsEnd > r.uncertainRecordsFirst + 1)
        text += "; with " + std::to_string(s.window) + " requests in flight, records " +
                std::to_string(r.uncertainRecordsFirst + 1) + " to " + std::to_string(r.uncertainRecordsEnd) +
                " are uncertain";
    text += "; ";
    text += r.acknowledged > 0 ? "last acknowledged: " + recordName(f, r.acknowledged - 1)
            : r.erased         ? "no record was acknowledged"
                               : "nothing was acknowledged";
    if (result == VELLIX_TRANSFER_FAILED || result == VELLIX_TIMED_OUT || result == VELLIX_NO_DEVICE)
        text += "; flash again from the start";
    s.message.set(text);
    return result;
}

}  // namespace

extern "C" {

VELLIX_FLASH_API unsigned int VELLIX_FLASH_CALL vellix_api_version(void) { return VELLIX_FLASH_API_VERSION; }

VELLIX_FLASH_API const char* VELLIX_FLASH_CALL vellix_library_version(void) { return VELLIX_LIBRARY_VERSION; }

VELLIX_FLASH_API const char* VELLIX_FLASH_CALL vellix_result_text(int result) {
    switch (result) {
        case VELLIX_OK: return "ok";
        case VELLIX_REFUSED: return "refused";
        case VELLIX_NO_DEVICE: return "no device";
        case VELLIX_NOT_ACCESSIBLE: return "not accessible";
        case VELLIX_TRANSFER_FAILED: return "transfer failed";
        case VELLIX_TIMED_OUT: return "timed out";
        case VELLIX_CANCELLED: return "cancelled";
        case VELLIX_INVALID_FILE: return "invalid file";
        case VELLIX_INVALID_ARGUMENT: return "invalid argument";
        case VELLIX_SEVERAL_DEVICES: return "several devices";
        case VELLIX_NO_MEMORY: return "no memory";
        case VELLIX_SHA256_MISMATCH: return "SHA-256 mismatch";
        default: return "unknown result";
    }
}

// ---- files ------------------------------------------------------------------

VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_file_new(vellix_file** file) {
    if (file == nullptr) return VELLIX_INVALID_ARGUMENT;
    *file = new (std::nothrow) vellix_file;
    return *file != nullptr ? VELLIX_OK : VELLIX_NO_MEMORY;
}

VELLIX_FLASH_API void VELLIX_FLASH_CALL vellix_file_free(vellix_file* file) {
    if (file == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(file->useLock);
        file->freeing = true;
        if (file->users > 0) return;  // the last flash using it frees it
    }
    delete file;
}

VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_file_set_memory_map(vellix_file* file, unsigned int base,
                                                                             unsigned long long size) {
    return onFile(file, [&](vellix_file& f) {
        if (size > (1ull << 32) - base)
            return say(f.message, VELLIX_INVALID_ARGUMENT, "the memory map passes the 4 GiB address space");
        if (size == 0) {
            f.map.reset();
            return say(f.message, VELLIX_OK, "no memory map: data is not checked against one");
        }
        f.map = flash::MemoryMap{base, size};
        return say(f.message, VELLIX_OK, "memory map " + hexAddress(base) + " + " + std::to_string(size) + " bytes");
    });
}

VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_file_expect_sha256(vellix_file* file, const char* sha256) {
    return onFile(file, [&](vellix_file& f) {
        if (sha256 == nullptr) {
            f.expected.reset();
            return say(f.message, VELLIX_OK, "no SHA-256 expected: any file is loaded");
        }
        const std::string_view text(sha256);
        const auto digest = digest::parseSha256(text);
        if (!digest)
            return say(f.message, VELLIX_INVALID_ARGUMENT,
                       "a SHA-256 is the 64 hex digits that sha256sum prints, not " +
                           (text.size() <= 80 && fromUtf8(std::string(text)) ? "\"" + std::string(text) + "\""
                                                               : "a text of " + std::to_string(text.size()) + " bytes"));
        f.expected = digest;
        return say(f.message, VELLIX_OK, "the loads that follow take only the file of SHA-256 " + digest::sha256Text(*digest));
    });
}

VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_file_load(vellix_file* file, const char* path,
                                                                   unsigned int flags) {
    return onFile(file, [&](vellix_file& f) {
        f.clear();
        if (path == nullptr) return say(f.message, VELLIX_INVALID_ARGUMENT, "no file path was given (NULL)");
        if ((flags & ~VELLIX_LOAD_PACK) != 0) return say(f.message, VELLIX_INVALID_ARGUMENT, "unknown load flags");
        const std::string name = path;
        std::string error;
        std::optional<std::string> text = readWholeFile(name, error);
        if (!text) return say(f.message, VELLIX_INVALID_FILE, error + "; nothing was loaded");
        return loadText(f, *text, &*text, name, flags);
    });
}

VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_file_load_text(vellix_file* file, const char* text,
                                                                        size_t length, unsigned int flags) {
    return onFile(file, [&](vellix_file& f) {
        f.clear();
        if (text == nullptr && length > 0)
            return say(f.message, VELLIX_INVALID_ARGUMENT, "no text was given (NULL)");
        if ((flags & ~VELLIX_LOAD_PACK) != 0) return say(f.message, VELLIX_INVALID_ARGUMENT, "unknown load flags");
        if (length > kMaxFileBytes)
            return say(f.message, VELLIX_INVALID_FILE,
                        "the text is larger than 256 MiB, more than any device's flash as HEX text");
        return loadText(f, std::string_view(text != nullptr ? text : "", length), nullptr, "the text", flags);
    });
}

VELLIX_FLASH_API const char* VELLIX_FLASH_CALL vellix_file_message(const vellix_file* file) {
    return file != nullptr ? file->message.c_str() : "";
}

VELLIX_FLASH_API unsigned int VELLIX_FLASH_CALL vellix_file_error_count(const vellix_file* file) {
    return file != nullptr ? clamp32(file->errors.size()) : 0;
}

VELLIX_FLASH_API unsigned int VELLIX_FLASH_CALL vellix_file_error_total(const vellix_file* file) {
    return file != nullptr ? clamp32(file->errorTotal) : 0;
}

VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_file_error(const vellix_file* file, unsigned int index,
                                                                    unsigned int* line, const char** reason) {
    if (file == nullptr || index >= file->errors.size()) return VELLIX_INVALID_ARGUMENT;
    const flash::HexError& e = file->errors[index];
    if (line != nullptr) *line = e.line;
    if (reason != nullptr) *reason = e.reason.c_str();
    return VELLIX_OK;
}

VELLIX_FLASH_API unsigned int VELLIX_FLASH_CALL vellix_file_record_count(const vellix_file* file) {
    return file != nullptr && file->loaded ? clamp32(file->records.size()) : 0;
}

VELLIX_FLASH_API unsigned long long VELLIX_FLASH_CALL vellix_file_data_bytes(const vellix_file* file) {
    return file != nullptr && file->loaded ? file->dataBytes : 0;
}

VELLIX_FLASH_API unsigned int VELLIX_FLASH_CALL vellix_file_crc32(const vellix_file* file) {
    return file != nullptr && file->loaded ? file->crc : 0;
}

// ---- sessions ---------------------------------------------------------------

VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_session_new(vellix_session** session) {
    if (session == nullptr) return VELLIX_INVALID_ARGUMENT;
    *session = nullptr;
    try {
        host::SystemScope scope;
        *session = new vellix_session;
    } catch (...) {
        return VELLIX_NO_MEMORY;
    }
    return VELLIX_OK;
}

VELLIX_FLASH_API void VELLIX_FLASH_CALL vellix_session_free(vellix_session* session) {
    if (session == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(session->callLock);
        session->freeing = true;
        if (session->busy) {
            // Nobody waits for what the call does now: it stops at its next
            // safe point, and frees the session on its way out.
            session->cancel.store(true);
            return;
        }
    }
    destroy(session);
}

VELLIX_FLASH_API const char* VELLIX_FLASH_CALL vellix_session_message(const vellix_session* session) {
    return session != nullptr ? session->message.c_str() : "";
}

VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_set_timeouts(vellix_session* session, unsigned int read_ms,
                                                                      unsigned int erase_ms, unsigned int write_ms) {
    return onSession(session, [&](vellix_session& s) {
        const auto inRange = [](unsigned int ms) { return ms >= 1 && ms <= kMaxLimitMs; };
        if (!inRange(read_ms) || !inRange(erase_ms) || !inRange(write_ms))
            return say(s.message, VELLIX_INVALID_ARGUMENT, "a time limit is from 1 to 86,400,000 ms (a day)");
        s.limits = flash::SessionLimits{read_ms, erase_ms, write_ms};
        s.session.setLimits(s.limits);
        return say(s.message, VELLIX_OK,
                    "time limits: reply " + seconds(read_ms) + ", erase " + seconds(erase_ms) + ", write " +
                        seconds(write_ms));
    });
}

VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_set_window(vellix_session* session, unsigned int requests) {
    return onSession(session, [&](vellix_session& s) {
        if (requests < 1 || requests > kMaxWindow)
            return say(s.message, VELLIX_INVALID_ARGUMENT, "requests in flight are from 1 to 16");
        s.window = requests;
        return say(s.message, VELLIX_OK, std::to_string(requests) + " record requests in flight at most");
    });
}

VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_list(vellix_session* session, unsigned int* count) {
    return onSession(session, [&](vellix_session& s) {
        if (count != nullptr) *count = 0;
        s.paths.clear();
        s.ports.clear();
        const OpenResult o = s.session.list();
        if (o.status == OpenStatus::Failed)
            return say(s.message, VELLIX_TRANSFER_FAILED, "the system failed while the devices were searched");
        std::vector<std::string> paths, ports;
        for (const ListedDevice& d : o.devices) {
            paths.push_back(flash::toUtf8(d.path));
            // The backend's word where it has one (Linux); else this
            // library's own lookup (Windows).
            ports.push_back(d.port.empty() ? host::portOf(d.path) : d.port);
        }
        s.paths = std::move(paths);
        s.ports = std::move(ports);
        if (count != nullptr) *count = clamp32(s.paths.size());
        const std::uint32_t inaccessible =
            std::max(o.search.unopenable, o.search.presenceKnown != 0 ? o.search.presence.inaccessible : 0u);
        if (s.paths.empty() && inaccessible > 0) return say(s.message, VELLIX_NOT_ACCESSIBLE, notAccessible(o.search));
        std::string text = std::to_string(s.paths.size()) + (s.paths.size() == 1 ? " device" : " devices") +
                           " 04D8:003C present";
        if (inaccessible > 0) text += ", and " + std::to_string(inaccessible) + " that this process may not open";
        return say(s.message, VELLIX_OK, text);
    });
}

VELLIX_FLASH_API const char* VELLIX_FLASH_CALL vellix_device_path(const vellix_session* session, unsigned int index) {
    return session != nullptr && index < session->paths.size() ? session->paths[index].c_str() : nullptr;
}

VELLIX_FLASH_API const char* VELLIX_FLASH_CALL vellix_device_port(const vellix_session* session, unsigned int index) {
    return session != nullptr && index < session->ports.size() ? session->ports[index].c_str() : nullptr;
}

VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_open(vellix_session* session, const char* path,
                                                              unsigned int wait_ms, unsigned int flags) {
    return onSession(session, [&](vellix_session& s) {
        if ((flags & ~VELLIX_OPEN_FIRST) != 0) return say(s.message, VELLIX_INVALID_ARGUMENT, "unknown open flags");
        std::optional<std::u16string> wanted;
        std::string wantedText;
        if (path != nullptr) {
            wantedText = path;
            if (wantedText.size() > kMaxPathBytes)
                return say(s.message, VELLIX_INVALID_ARGUMENT, "the device path is longer than 4096 bytes");
            wanted = fromUtf8(wantedText);
            if (!wanted) return say(s.message, VELLIX_INVALID_ARGUMENT, "the device path is not UTF-8 text");
        }
        s.session.close();
        forgetDevice(s);
        s.acknowledged = 0;
        s.failedLine = 0;
        const OpenResult o = wanted ? s.session.openPath(*wanted, wait_ms)
                                    : s.session.open(wait_ms, (flags & VELLIX_OPEN_FIRST) != 0);
        if (o.status != OpenStatus::Opened) return notOpened(s, o, wanted ? &wantedText : nullptr, wait_ms);
        // findDevice opens the first one listed.
        s.openPath = wanted ? *wanted : o.devices.front().path;
        s.openPathText = flash::toUtf8(s.openPath);
        return say(s.message, VELLIX_OK, "opened " + s.openPathText);
    });
}

VELLIX_FLASH_API const char* VELLIX_FLASH_CALL vellix_open_path(const vellix_session* session) {
    return session != nullptr ? session->openPathText.c_str() : "";
}

VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_close(vellix_session* session) {
    return onSession(session, [&](vellix_session& s) {
        const bool was = s.session.isOpen();
        s.session.close();
        forgetDevice(s);
        return say(s.message, VELLIX_OK, was ? "closed the device" : "no device was open");
    });
}

VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_erase(vellix_session* session) {
    return onSession(session, [&](vellix_session& s) {
        FlashReport r;
        const vellix_result result = command(s, "the erase", [&] { return s.session.erase(); }, r);
        return result == VELLIX_OK ? say(s.message, VELLIX_OK, "erased") : result;
    });
}

VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_version(vellix_session* session, unsigned char version[3]) {
    return onSession(session, [&](vellix_session& s) {
        if (version == nullptr) return say(s.message, VELLIX_INVALID_ARGUMENT, "no room was given for the version (NULL)");
        FlashReport r;
        const vellix_result result = command(s, "the version request", [&] { return s.session.version(); }, r);
        if (result != VELLIX_OK) return result;
        if (!r.version)
            return say(s.message, VELLIX_REFUSED,
                        "the device's version reply did not decode: " + hexBytes(r.last.received.bytes, 8) + " ...");
        version[0] = r.version->versionHigh;
        version[1] = r.version->versionLow;
        version[2] = r.version->versionExtra;
        return say(s.message, VELLIX_OK, "bootloader version " + versionText(*r.version));
    });
}

VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_run(vellix_session* session) {
    return onSession(session, [&](vellix_session& s) {
        FlashReport r;
        const vellix_result result = command(s, "the start of the application", [&] { return s.session.jump(); }, r);
        if (result != VELLIX_OK) return result;
        s.session.close();
        forgetDevice(s);
        return say(s.message, VELLIX_OK, "started the application; the device has left its bootloader");
    });
}

VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_flash(vellix_session* session, const vellix_file* file,
                                                               unsigned int flags, vellix_progress_fn progress,
                                                               void* user) {
    const FileUse use(file);
    return onSession(session, [&](vellix_session& s) {
        s.acknowledged = 0;
        s.failedLine = 0;
        if ((flags & ~(VELLIX_FLASH_NO_ERASE | VELLIX_FLASH_RUN)) != 0)
            return say(s.message, VELLIX_INVALID_ARGUMENT, "unknown flash flags");
        if (file == nullptr)
            return say(s.message, VELLIX_INVALID_FILE, "no file was given (NULL); nothing was sent");
        if (!use.held() || !file->loaded)
            return say(s.message, VELLIX_INVALID_FILE,
                        use.held() ? "no file is loaded into the file given (a load failed, or none was made); "
                                     "nothing was sent"
                                   : "the file given has been freed; nothing was sent");
        if (auto r = ready(s)) return *r;
        s.relay.fn = progress;
        s.relay.user = user;
        const vellix_result r = flashFile(s, *file, flags);
        s.relay.fn = nullptr;
        s.relay.user = nullptr;
        return r;
    });
}

VELLIX_FLASH_API unsigned int VELLIX_FLASH_CALL vellix_records_acknowledged(const vellix_session* session) {
    return session != nullptr ? session->acknowledged : 0;
}

VELLIX_FLASH_API unsigned int VELLIX_FLASH_CALL vellix_failed_line(const vellix_session* session) {
    return session != nullptr ? session->failedLine : 0;
}

VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_cancel(vellix_session* session, int cancel) {
    if (session == nullptr) return VELLIX_INVALID_ARGUMENT;
    session->cancel.store(cancel != 0);
    return VELLIX_OK;
}

}  // extern "C"
