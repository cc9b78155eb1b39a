// The flash library's handles and the boundary every entry point keeps:
// what a file and a session hold, the message of each call, and the
// guards that turn whatever the work throws into a result. Shared by the
// files' calls (api/file_api.cpp) and the sessions' (api/flash_api.cpp).
#pragma once

#ifndef VELLIX_FLASH_BUILDING
#define VELLIX_FLASH_BUILDING
#endif
#include "vellix/vellix_flash.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/system.h"
#include "digest/sha256.h"
#include "flash/hex_file.h"
#include "host/input_file.h"
#include "host/session.h"

namespace vellix::api {

// A file of more is no firmware image, and would only cost memory.
constexpr std::uint64_t kMaxFileBytes = flash::kMaxHexFileBytes;
constexpr std::uint32_t kMaxLimitMs = 86'400'000;
constexpr std::uint32_t kMaxWindow = 16;
// After a stop with requests unanswered: the replies still to come are read
// until none has come for this long (a device answers within milliseconds),
// at most this many.
constexpr std::uint32_t kDrainQuietMs = 200;
constexpr std::size_t kDrainMost = 64;

inline unsigned int clamp32(std::uint64_t n) { return n > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(n); }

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

}  // namespace vellix::api

struct vellix_file {
    std::optional<vellix::flash::MemoryMap> map;
    std::optional<vellix::digest::Sha256> expected;  // the approved file's SHA-256
    bool loaded = false;
    std::string name;  // the path as given, for messages
    std::vector<vellix::flash::HexRecord> records;
    std::uint64_t dataBytes = 0;
    std::uint32_t crc = 0;
    std::vector<vellix::flash::HexError> errors;
    std::size_t errorTotal = 0;
    vellix::api::Message message;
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
    vellix::api::ProgressRelay relay;
    std::atomic<bool> cancel{false};
    // A call running, and a free that came during it: the call frees the
    // session on its way out, since it still uses it.
    std::mutex callLock;
    bool busy = false;
    bool freeing = false;
    vellix::flash::SessionLimits limits{};
    vellix::flash::Session session{vellix::host::systemBackend(), limits, vellix::host::systemClock(), &relay, &cancel};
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
    vellix::api::Message message;
};

namespace vellix::api {

// ---- the boundary -----------------------------------------------------------

// Sets the message that goes with a result.
inline vellix_result say(Message& m, vellix_result r, std::string_view text) noexcept {
    m.set(text);
    return r;
}

inline vellix_result noMemory(Message& m) noexcept {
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

inline void destroy(vellix_session* s) noexcept {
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

}  // namespace vellix::api
