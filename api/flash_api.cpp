// The C interface of vellix_flash.h over the engine: its sessions and the
// library's own calls (the files' are in api/file_api.cpp). A handle is
// all the state there is; every entry point catches whatever the work
// below it throws (memory running out, in practice) and turns it into a
// result (api/handles.h).
#include "api/handles.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/system.h"
#include "api/text.h"
#include "flash/verdict.h"

static_assert(VELLIX_FLASH_SOVERSION == VELLIX_FLASH_API_MAJOR, "the shared library's SONAME follows the API's major");

namespace {

using namespace vellix;
using namespace vellix::api;
using flash::FlashReport;
using flash::OpenResult;
using flash::OpenStatus;
using flash::Transfer;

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

// Where the verdict (flash/verdict.h) becomes a result and its words.
vellix_result judge(vellix_session& s, const FlashReport& r, const std::string& what) {
    switch (flash::endingOf(r, std::nullopt)) {
        case flash::Ending::Done: return VELLIX_OK;
        case flash::Ending::Refused:
            return say(s.message, VELLIX_REFUSED,
                        "the device refused " + what + ": its reply " +
                            (r.last.reply == Transfer::Done ? "was " + hexBytes(r.last.received.bytes, 8) + " ..."
                                                                   : std::string("did not acknowledge it")));
        case flash::Ending::Interrupted: return say(s.message, VELLIX_CANCELLED, "cancelled before " + what);
        case flash::Ending::NoMemory:
            return say(s.message, VELLIX_NO_MEMORY, "not enough memory for " + what + "; nothing was sent");
        case flash::Ending::TransferFailed: break;
    }
    const std::string problem = flash::transferProblem(
        r.last, s.limits.readTimeoutMs, s.limits.eraseTimeoutMs,
        r.last.event ? " (" + systemError(r.last.event->errorCode) + ")" : std::string());
    if (!stillPresent(s)) return say(s.message, VELLIX_NO_DEVICE, "the device went away during " + what + " (" + problem + ")");
    const char* advice = flash::stillPendingAdvice(r.last);
    return say(s.message, flash::timedOut(r.last) ? VELLIX_TIMED_OUT : VELLIX_TRANSFER_FAILED,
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
    const flash::FlashVerdict v = flash::judgeFlash(r, f.records, f.name, false, s.window);
    const vellix_result result = judge(s, r, v.what);
    std::string text = s.message.c_str();
    if (!v.inFlight.empty()) text += "; " + v.inFlight;
    text += "; " + v.howFar;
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
