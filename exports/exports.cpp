// The five exported functions. Each builds its link in its own storage, runs
// one exchange and closes the link, under the build's call lock; none lets
// anything escape into the host.
#include "device/device_link.h"
#include "exports/call_guard.h"
#include "exports/exchange.h"
#include "protocol/commands.h"
#include "protocol/record_text.h"

#if defined(_WIN32)
#define VELLIX_EXPORT extern "C" __declspec(dllexport)
#define VELLIX_CALL __cdecl
#else
#define VELLIX_EXPORT extern "C" __attribute__((visibility("default")))
#define VELLIX_CALL
#endif

using namespace vellix;

namespace {

// One link for the length of one export: opened and searched on
// construction. Each export closes it as its last step, so that a close that
// throws is that call's failure; on a way out by an exception the destructor
// closes it, quietly.
class CallLink {
public:
    CallLink() : ctx_(exportContext()) {
        openLink(link_, ctx_);
        found_ = findDevice(link_, ctx_) != 0;  // leaves nothing open when it throws
    }
    ~CallLink() {
        try {
            closeLink(link_, ctx_);
        } catch (...) {
        }
    }
    CallLink(const CallLink&) = delete;
    CallLink& operator=(const CallLink&) = delete;

    bool found() const { return found_; }
    ExchangeResult run(BootCommand command, const Packet& request) {
        return exchange(link_, ctx_, command, request, reply_);
    }
    const Packet& reply() const { return reply_; }
    void close() { closeLink(link_, ctx_); }

private:
    LinkContext ctx_;
    DeviceLink link_;
    Packet reply_;
    bool found_;
};

}  // namespace

VELLIX_EXPORT AbiBool VELLIX_CALL DLL_IsDeviceConnected(void) {
    return guarded<AbiBool>(0, [] {
        CallScope scope;
        CallLink call;
        const bool found = call.found();
        call.close();
        return AbiBool{found};
    });
}

VELLIX_EXPORT AbiBool VELLIX_CALL DLL_EraseFlash(void) {
    return guarded<AbiBool>(0, [] {
        CallScope scope;
        CallLink call;
        if (!call.found()) return AbiBool{0};
        Packet request;
        buildCommandRequest(request, BootCommand::EraseFlash);
        const bool accepted = call.run(BootCommand::EraseFlash, request).accepted;
        call.close();
        return AbiBool{accepted};
    });
}

VELLIX_EXPORT AbiBool VELLIX_CALL DLL_FlashHexRecord(const char* record) {
    return guarded<AbiBool>(0, [record] {
        // The host's text is copied before the device is touched and not read again.
        RecordText text;
        if (record == nullptr || !copyRecordText(record, text)) return AbiBool{0};
        CallScope scope;
        CallLink call;
        if (!call.found()) return AbiBool{0};
        Packet request;
        // A half pair or a frame over 64 bytes is refused before anything is sent.
        if (buildRecordRequest(request, text) != RecordBuild::Ok) return AbiBool{0};
        const bool accepted = call.run(BootCommand::FlashRecord, request).accepted;
        call.close();
        return AbiBool{accepted};
    });
}

VELLIX_EXPORT void VELLIX_CALL DLL_JumpToApplication(void) {
    guarded<int>(0, [] {
        CallScope scope;
        CallLink call;  // with no device found, nothing is sent
        Packet request;
        buildCommandRequest(request, BootCommand::JumpToApplication);
        call.run(BootCommand::JumpToApplication, request);
        call.close();
        return 0;
    });
}

VELLIX_EXPORT void VELLIX_CALL DLL_GetBootloaderVersion(unsigned char* version) {
    if (version == nullptr) return;
    const BootVersion v = guarded<BootVersion>({0, 0, 0}, [] {
        CallScope scope;
        CallLink call;  // with no device found, the reply stays zero and decodes to 0, 0, 0
        Packet request;
        buildCommandRequest(request, BootCommand::GetVersion);
        call.run(BootCommand::GetVersion, request);
        const BootVersion decoded = decodeVersion(call.reply());
        call.close();
        return decoded;
    });
    version[0] = v.versionHigh;
    version[1] = v.versionLow;
    version[2] = v.versionExtra;
}
