// What the device layer asks of a system, in the device's own terms: list
// the bootloaders present, open one, move 65-byte reports with a time limit,
// close it, and tell whether a USB port is occupied. Each system fills it in
// one folder (device/win32, device/linux, device/null) or, for the simulated
// world, in sim/; a host gets the one of its system from its wiring module
// (host/system.h). Nothing here names a service of one system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vellix {

inline constexpr std::uint16_t kVendorId = 0x04D8;
inline constexpr std::uint16_t kProductId = 0x003C;
// A report: its ID (always 0), then the 64 bytes of one packet.
inline constexpr std::uint32_t kReportSize = 65;

// The vendor and product IDs a bootloader reads as. The exports look for
// 04D8:003C only; the flasher can be told others (a bootloader built with
// its product's own IDs).
struct DeviceId {
    std::uint16_t vendorId = kVendorId;
    std::uint16_t productId = kProductId;
    bool operator==(const DeviceId&) const = default;
};

// An open device, opaque. Zero means none; invalidHandle() is what a failed
// open gives on a system whose handles are so (the link only ever tests
// against none).
using OsHandle = void*;
inline OsHandle invalidHandle() { return reinterpret_cast<OsHandle>(~std::uintptr_t{0}); }

enum class TransferStatus : std::uint8_t {
    Done,      // the report went out / came in
    Failed,    // the system said no at once; errorCode says why
    TimedOut,  // nothing happened within the limit; the transfer was cancelled
};

struct TransferResult {
    TransferStatus status;
    std::uint32_t bytes;      // bytes moved (0 unless Done)
    std::uint32_t errorCode;  // the system's code for Failed / TimedOut, 0 when Done
};

// How long a backend waits for a timed-out transfer's cancellation to end.
// A driver that never ends a cancelled request must not hold the host for
// ever: past this the transfer is TimedOut with kErrorTransferStillPending,
// the backend keeps whatever the system may still write, and the link
// closes that handle at once and sends nothing more over it.
inline constexpr std::uint32_t kCancelWaitMs = 2'000;
inline constexpr std::uint32_t kErrorTransferStillPending = 997;

// A device path in bytes (UTF-8) with its NUL: as long as a path may be
// where a presence report or a port is given (Linux: PATH_MAX).
inline constexpr std::uint32_t kMaxPathBytes = 4096;

// Which of the devices listed with the IDs asked for this process may not
// open, where the system can tell without opening them for use.
struct PresenceReport {
    std::uint32_t present;       // devices listed with the identity asked for
    std::uint32_t inaccessible;  // of those, how many did not open
    std::uint32_t firstError;    // the system's code for the first that did not open (errno on Linux); 0 if none
    char firstPath[kMaxPathBytes];  // its device path, whole, NUL-terminated; empty if none
    // Every one that did not open, in the order met: each path NUL-terminated,
    // as many whole paths as fit; an empty one ends the list.
    char paths[kMaxPathBytes];
};

// Counts one device that did not open, keeping its path and, for the first,
// the system's code. A path longer than the report holds is counted but not
// kept.
inline void notePresenceFailure(PresenceReport& report, const char* path, std::size_t length, std::uint32_t error) {
    if (report.inaccessible++ == 0) {
        report.firstError = error;
        const std::size_t keep = length < sizeof report.firstPath ? length : sizeof report.firstPath - 1;
        for (std::size_t i = 0; i < keep; ++i) report.firstPath[i] = path[i];
        report.firstPath[keep] = '\0';
    }
    std::size_t used = 0;
    while (used < sizeof report.paths && report.paths[used] != '\0')
        while (used < sizeof report.paths && report.paths[used++] != '\0') {
        }
    // The path, its NUL and the empty one that ends the list.
    if (length == 0 || used + length + 2 > sizeof report.paths) return;
    for (std::size_t i = 0; i < length; ++i) report.paths[used + i] = path[i];
    report.paths[used + length] = '\0';
    report.paths[used + length + 1] = '\0';
}

struct ListedDevice {
    std::u16string path;         // the device path, whole
    std::string port;            // where it is plugged in, where the system tells; else empty
    std::uint16_t versionNumber = 0;  // the release number the device reads as
};

struct DeviceSearch {
    std::uint32_t interfaces;  // HID devices the system listed
    std::uint32_t matching;    // opened and read the IDs asked for, in the order open() meets them
    std::uint32_t listed;      // of those, written to the caller's array
    // Devices that did not open although their path names the identity:
    // present but not accessible.
    std::uint32_t unopenable;
    // The system's own account of the devices it may not open, where it has one.
    std::int32_t presenceKnown;
    PresenceReport presence;
};

// The two handles a link holds on one device: one to write, one to read.
struct OpenDevice {
    OsHandle write = nullptr;
    OsHandle read = nullptr;
};

class Backend {
public:
    virtual ~Backend() = default;

    virtual const char* name() const noexcept = 0;

    // Every device that reads `id`: each opened once, its IDs read, closed
    // again. Up to `capacity` of them written to `out`. Leaves nothing open,
    // also when it throws (the exception goes on).
    virtual DeviceSearch list(DeviceId id, ListedDevice* out, std::uint32_t capacity) const = 0;
    // Opens the first device that reads `id`, in the order list() gives
    // them, or (path not null) the one at `path` exactly when it reads `id`.
    // True with both handles open; else false with none open.
    virtual bool open(DeviceId id, const char16_t* path, OpenDevice& out) const = 0;
    // One attempt to send a whole report (report ID first), waiting at most
    // limitMs; a timed-out attempt is cancelled, and the cancellation
    // awaited, before it returns. A signal that interrupts it is no attempt.
    virtual TransferResult write(OsHandle handle, const std::uint8_t (&report)[kReportSize],
                                 std::uint32_t limitMs) const = 0;
    // The next input report, waiting at most limitMs; a report that arrived
    // while the read was cancelled is still delivered as Done.
    virtual TransferResult read(OsHandle handle, std::uint8_t (&report)[kReportSize], std::uint32_t limitMs) const = 0;
    // Closes a handle open() gave; never called twice for one.
    virtual void close(OsHandle handle) const = 0;
    // Whether anything at all is plugged into `port` (a name list() gave),
    // in its bootloader or not: 1 yes, 0 no, -1 cannot tell.
    virtual std::int32_t portOccupied(const char* port) const {
        (void)port;
        return -1;
    }
};

// A backend that passes every call on to another: a host overrides what it
// adds (a system's account of presence, a pace, stoppable waits).
class ForwardingBackend : public Backend {
public:
    explicit constexpr ForwardingBackend(const Backend& inner) noexcept : inner_(&inner) {}

    const char* name() const noexcept override { return inner_->name(); }
    DeviceSearch list(DeviceId id, ListedDevice* out, std::uint32_t capacity) const override {
        return inner_->list(id, out, capacity);
    }
    bool open(DeviceId id, const char16_t* path, OpenDevice& out) const override { return inner_->open(id, path, out); }
    TransferResult write(OsHandle handle, const std::uint8_t (&report)[kReportSize],
                         std::uint32_t limitMs) const override {
        return inner_->write(handle, report, limitMs);
    }
    TransferResult read(OsHandle handle, std::uint8_t (&report)[kReportSize], std::uint32_t limitMs) const override {
        return inner_->read(handle, report, limitMs);
    }
    void close(OsHandle handle) const override { inner_->close(handle); }
    std::int32_t portOccupied(const char* port) const override { return inner_->portOccupied(port); }

protected:
    const Backend& inner() const noexcept { return *inner_; }

private:
    const Backend* inner_;
};

// The template for a new system: no HID support, nothing is ever present
// (device/null/backend.cpp).
const Backend& nullBackend();

}  // namespace vellix
