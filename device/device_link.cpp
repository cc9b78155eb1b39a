#include "device/device_link.h"

#include <cstring>

#include "device/device_search.h"

namespace vellix {
namespace {

void emit(const LinkContext& ctx, LinkEventKind kind, bool timedOut, std::uint32_t code) {
    if (ctx.events.report != nullptr) ctx.events.report(ctx.events.user, LinkEvent{kind, timedOut, code});
}

// The field is cleared before the close: a close that fails, or throws, is
// never tried again, since closing twice could close another handle.
void closeIfOpen(const LinkContext& ctx, OsHandle& handle) {
    if (handle != nullptr) {
        const OsHandle open = handle;
        handle = nullptr;
        ctx.backend->close(open);
    }
}

// A handle whose cancelled transfer never ended is of no more use: closed
// now (and marked so), nothing else goes over it behind the stuck request.
void dropIfStuck(const LinkContext& ctx, OsHandle& handle, const TransferResult& result) {
    if (result.status == TransferStatus::TimedOut && result.errorCode == kErrorTransferStillPending)
        closeIfOpen(ctx, handle);
}

// For a way out that is already an exception: nothing more may be thrown.
template <class F>
void quietly(F f) noexcept {
    try {
        f();
    } catch (...) {
    }
}

TransferOutcome outcomeOf(TransferStatus status) {
    switch (status) {
        case TransferStatus::Done: return TransferOutcome::Done;
        case TransferStatus::TimedOut: return TransferOutcome::TimedOut;
        case TransferStatus::Failed: break;
    }
    return TransferOutcome::Failed;
}

void setOutcome(TransferOutcome* out, TransferOutcome value) {
    if (out != nullptr) *out = value;
}

std::int32_t find(DeviceLink& link, const LinkContext& ctx, const char16_t* path) {
    link.deviceFound = 0;
    OpenDevice device;
    if (!ctx.backend->open(ctx.id, path, device)) return 0;
    link.writeHandle = device.write;
    link.readHandle = device.read;
    link.deviceFound = 1;
    return 1;
}

}  // namespace

void openLink(DeviceLink& link, const LinkContext&) { link = DeviceLink{}; }

std::int32_t findDevice(DeviceLink& link, const LinkContext& ctx) { return find(link, ctx, nullptr); }

std::int32_t findDeviceAt(DeviceLink& link, const LinkContext& ctx, const char16_t* path) {
    link.deviceFound = 0;
    return path == nullptr ? 0 : find(link, ctx, path);
}

std::int32_t writeReport(DeviceLink& link, const LinkContext& ctx, ReportData data, TransferOutcome* outcome) {
    setOutcome(outcome, TransferOutcome::NoDevice);
    if (link.deviceFound == 0 || link.writeHandle == nullptr) return 0;

    std::uint8_t report[kReportSize];
    report[0] = 0x00;
    std::memcpy(report + 1, data.data(), data.size());

    TransferResult result{};
    for (int failures = 0; failures < kWriteAttempts; ++failures) {
        result = ctx.backend->write(link.writeHandle, report, ctx.writeAttemptTimeoutMs);
        if (result.status == TransferStatus::Done) {
            setOutcome(outcome, TransferOutcome::Done);
            return 1;
        }
        // A hung attempt is not retried: 51 of them would hold the host for a minute.
        if (result.status == TransferStatus::TimedOut) break;
    }
    dropIfStuck(ctx, link.writeHandle, result);
    setOutcome(outcome, outcomeOf(result.status));
    emit(ctx, LinkEventKind::WriteFailed, result.status == TransferStatus::TimedOut, result.errorCode);
    return 0;
}

std::uint32_t readReport(DeviceLink& link, const LinkContext& ctx, ReportBuffer data, std::uint32_t timeoutMs,
                         TransferOutcome* outcome) {
    setOutcome(outcome, TransferOutcome::NoDevice);
    if (link.deviceFound == 0 || link.readHandle == nullptr) return 0;

    std::uint8_t report[kReportSize] = {};
    const TransferResult result = ctx.backend->read(link.readHandle, report, timeoutMs);
    if (result.status == TransferStatus::Done) {
        std::memcpy(data.data(), report + 1, data.size());
        setOutcome(outcome, TransferOutcome::Done);
        return result.bytes;
    }
    dropIfStuck(ctx, link.readHandle, result);
    setOutcome(outcome, outcomeOf(result.status));
    emit(ctx, LinkEventKind::ReadFailed, result.status == TransferStatus::TimedOut, result.errorCode);
    return 0;
}

void closeLink(DeviceLink& link, const LinkContext& ctx) {
    // The read handle is closed also when closing the write handle throws.
    try {
        closeIfOpen(ctx, link.writeHandle);
    } catch (...) {
        quietly([&] { closeIfOpen(ctx, link.readHandle); });
        throw;
    }
    closeIfOpen(ctx, link.readHandle);
}

DeviceSearch searchDevices(const LinkContext& ctx, ListedDevice* out, std::uint32_t capacity) {
    return ctx.backend->list(ctx.id, out, capacity);
}

std::int32_t portOccupied(const LinkContext& ctx, const char* port) {
    if (port == nullptr || port[0] == 0) return -1;
    return ctx.backend->portOccupied(port);
}

}  // namespace vellix
