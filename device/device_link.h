// DeviceLink: one bootloader opened through a backend (device/backend.h),
// and packets moved to and from it as 65-byte reports.
//
// The link never prints. What a host chooses (backend, time limits, where the
// two failure events go) travels beside it in a LinkContext, so that the
// exports (one call, one open) and the flasher (one open, many exchanges)
// share this code unchanged, whatever the system.
#pragma once

#include <cstdint>
#include <span>

#include "device/backend.h"

namespace vellix {

inline constexpr int kWriteAttempts = 51;

// What a report carries behind its ID.
using ReportData = std::span<const std::uint8_t, kReportSize - 1>;
using ReportBuffer = std::span<std::uint8_t, kReportSize - 1>;

// Time limits the exports use. A device that never answers must not hold the
// host forever; an erase may take much longer than any other command.
inline constexpr std::uint32_t kReadTimeoutMs = 10'000;
inline constexpr std::uint32_t kEraseReadTimeoutMs = 60'000;
inline constexpr std::uint32_t kWriteAttemptTimeoutMs = 1'000;

enum class LinkEventKind : std::uint8_t { WriteFailed, ReadFailed };

struct LinkEvent {
    LinkEventKind kind;
    bool timedOut;
    std::uint32_t errorCode;  // the last attempt's code; the time-out code when timedOut
};

struct EventSink {
    void (*report)(void* user, const LinkEvent& event);
    void* user;
};

struct LinkContext {
    const Backend* backend;
    std::uint32_t readTimeoutMs;
    std::uint32_t eraseReadTimeoutMs;  // the reply to an erase
    std::uint32_t writeAttemptTimeoutMs;
    EventSink events;  // report may be null: events are then dropped
    DeviceId id{};     // the device findDevice and searchDevices look for
};

struct DeviceLink {
    OsHandle writeHandle;
    OsHandle readHandle;
    std::int32_t deviceFound;
};

// What one transfer came to, for hosts that need more than the count.
enum class TransferOutcome : std::uint8_t {
    NoDevice,  // the link is not Found: nothing was attempted
    Done,
    Failed,
    TimedOut,
};

// A fresh link, nothing open.
void openLink(DeviceLink& link, const LinkContext& ctx);

// Opens the first device reading ctx.id (04D8:003C unless a host asks for
// another); 1 when found, else 0 with no handle open.
std::int32_t findDevice(DeviceLink& link, const LinkContext& ctx);

// The same for one device, the one whose path is `path` exactly (as
// searchDevices lists it): opened when it reads ctx.id. 1 when found, else
// 0 with no handle open.
std::int32_t findDeviceAt(DeviceLink& link, const LinkContext& ctx, const char16_t* path);

// Sends the data behind report ID 0; up to 51 attempts back to back, one
// event after the last. Nonzero when written.
std::int32_t writeReport(DeviceLink& link, const LinkContext& ctx, ReportData data, TransferOutcome* outcome = nullptr);

// Waits up to timeoutMs for one input report and copies what follows its ID
// into `data`; `data` is untouched when nothing arrives. Returns the byte
// count, 0 when nothing was received.
std::uint32_t readReport(DeviceLink& link, const LinkContext& ctx, ReportBuffer data, std::uint32_t timeoutMs,
                         TransferOutcome* outcome = nullptr);

inline std::uint32_t readReport(DeviceLink& link, const LinkContext& ctx, ReportBuffer data,
                                TransferOutcome* outcome = nullptr) {
    return readReport(link, ctx, data, ctx.readTimeoutMs, outcome);
}

// Closes both device handles.
void closeLink(DeviceLink& link, const LinkContext& ctx);

}  // namespace vellix
