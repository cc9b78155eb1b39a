// DeviceLink: finds the bootloader among the system's HID interfaces and moves
// 64-byte packets to and from it as 65-byte HID reports.
//
// The link never prints. What a host chooses (backend, time limits, where the
// two failure events go) travels beside it in a LinkContext, so that the
// exports (one call, one open) and the flasher (one open, many exchanges)
// share this code unchanged.
#pragma once

#include <cstdint>

#include "device/platform.h"

namespace vellix {

inline constexpr std::uint16_t kVendorId = 0x04D8;
inline constexpr std::uint16_t kProductId = 0x003C;
inline constexpr std::uint32_t kPacketSize = 64;
inline constexpr std::uint32_t kReportSize = kPacketSize + 1;  // report ID first
inline constexpr int kWriteAttempts = 51;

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

// The vendor and product IDs a bootloader reads as. The exports look for
// 04D8:003C only; the flasher can be told others (a bootloader built with
// its product's own IDs).
struct DeviceId {
    std::uint16_t vendorId = kVendorId;
    std::uint16_t productId = kProductId;
    bool operator==(const DeviceId&) const = default;
};

struct LinkContext {
    const PlatformOps* ops;
    std::uint32_t readTimeoutMs;
    std::uint32_t eraseReadTimeoutMs;  // the reply to an erase
    std::uint32_t writeAttemptTimeoutMs;
    EventSink events;  // report may be null: events are then dropped
    DeviceId id{};     // the device findDevice and searchDevices look for
};

// Exactly these eight fields, in this order. A handle field uses zero for none.
struct DeviceLink {
    std::int32_t hidLoaded;
    ModuleHandle hidModule;
    GetAttributesFn getAttributes;
    GetHidGuidFn getHidGuid;
    Guid hidGuid;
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

// Fresh link, HID support loaded and its two functions resolved.
void openLink(DeviceLink& link, const LinkContext& ctx);

// Opens the first interface reading ctx.id (04D8:003C unless a host asks
// for another); 1 when found, else 0 with no handle open.
std::int32_t findDevice(DeviceLink& link, const LinkContext& ctx);

// The same search for one interface, the one whose device path is `path`
// exactly (as searchDevices lists it): opened when it reads ctx.id.
// 1 when found, else 0 with no handle open.
std::int32_t findDeviceAt(DeviceLink& link, const LinkContext& ctx, const char16_t* path);

// What a pass over the system's HID interfaces does with each of them.
struct InterfaceVisitor {
    // The interface's device path, NUL-terminated; true ends the pass.
    bool (*visit)(void* user, const char16_t* path);
    // When the backend throws: runs before the interface set is destroyed,
    // and must release whatever visit left open. May be null.
    void (*abandon)(void* user);
    void* user;
};

// The one pass over the HID interfaces that findDevice and searchDevices
// make, on a link whose HID support is loaded: the interface set of the HID
// class, each entry's detail read into a buffer of its own (an entry whose
// size no record could have is passed over), its path handed to the visitor,
// then the set destroyed. A backend's exception goes on to the caller, the
// set destroyed and the visitor's abandon run first. Returns the entries
// the system listed.
std::uint32_t walkInterfaces(DeviceLink& link, const LinkContext& ctx, const InterfaceVisitor& visitor);

// Sends the packet behind report ID 0; up to 51 attempts back to back, one
// event after the last. Nonzero when written.
std::int32_t writeReport(DeviceLink& link, const LinkContext& ctx, const std::uint8_t (&packet)[kPacketSize],
                         TransferOutcome* outcome = nullptr);

// Waits up to timeoutMs for one input report and copies its 64 data bytes
// into the packet; the packet is untouched when nothing arrives. Returns the
// byte count, 0 when nothing was received.
std::uint32_t readReport(DeviceLink& link, const LinkContext& ctx, std::uint8_t (&packet)[kPacketSize],
                         std::uint32_t timeoutMs, TransferOutcome* outcome = nullptr);

inline std::uint32_t readReport(DeviceLink& link, const LinkContext& ctx, std::uint8_t (&packet)[kPacketSize],
                                TransferOutcome* outcome = nullptr) {
    return readReport(link, ctx, packet, ctx.readTimeoutMs, outcome);
}

// Closes both device handles.
void closeLink(DeviceLink& link, const LinkContext& ctx);

// One CreateFileW on an interface, as the link opens it: read and write
// access, shared read and write, OPEN_EXISTING, no flags of its own.
OsHandle openInterface(const LinkContext& ctx, const char16_t* path);

}  // namespace vellix
