#include "device/device_link.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace vellix {
namespace {

constexpr std::uint32_t kMaxDetailSize = kDetailPathOffset + 2 * 32768;

void emit(const LinkContext& ctx, LinkEventKind kind, bool timedOut, std::uint32_t code) {
    if (ctx.events.report != nullptr) ctx.events.report(ctx.events.user, LinkEvent{kind, timedOut, code});
}

// The field is cleared before the close: a close that fails, or throws, is
// never tried again, since closing twice could close another handle.
void closeIfOpen(const LinkContext& ctx, OsHandle& handle) {
    if (handle != nullptr) {
        const OsHandle open = handle;
        handle = nullptr;
        ctx.ops->closeHandle(open);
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

// One enumeration entry: its detail read into a buffer of its own and its
// path handed to the visitor. False when the entry has no usable detail, or
// when the visitor does not stop the walk.
bool visitEntry(const LinkContext& ctx, DevInfoSet set, InterfaceData& data, const InterfaceVisitor& visitor) {
    std::uint32_t required = 0;
    ctx.ops->getInterfaceDetail(set, &data, nullptr, 0, &required);  // a size query "fails" by design
    // A size that cannot hold cbSize and one UTF-16 NUL is no usable record,
    // and no device path is longer than the system's longest path.
    if (required < kDetailFixedSize || required > kMaxDetailSize) return false;
    const std::uint32_t bufferSize = required;

    // Freed on every way out, a backend's exception included.
    const std::unique_ptr<unsigned char, void (*)(void*)> owner(static_cast<unsigned char*>(std::malloc(bufferSize)),
                                                                &std::free);
    unsigned char* buffer = owner.get();
    if (buffer == nullptr) return false;
    const std::uint32_t cbSize = kDetailFixedSize;
    std::memcpy(buffer, &cbSize, sizeof cbSize);

    if (ctx.ops->getInterfaceDetail(set, &data, buffer, bufferSize, &required) == 0) return false;
    // Read the path as terminated inside its buffer, whatever the backend wrote.
    const std::size_t units = (bufferSize - kDetailPathOffset) / sizeof(char16_t);
    const char16_t nul = 0;
    std::memcpy(buffer + kDetailPathOffset + (units - 1) * sizeof(char16_t), &nul, sizeof nul);
    // The buffer comes from malloc, so it is suitably aligned for char16_t.
    return visitor.visit(visitor.user, reinterpret_cast<const char16_t*>(buffer + kDetailPathOffset));
}

void abandon(const InterfaceVisitor& visitor) noexcept {
    if (visitor.abandon != nullptr) quietly([&] { visitor.abandon(visitor.user); });
}

// findDevice's visitor: both handles opened on the interface, kept when its
// attributes read the identity asked for.
struct Finding {
    DeviceLink& link;
    const LinkContext& ctx;
    const char16_t* wanted;  // null: the first that reads the identity
    bool found = false;

    static bool samePath(const char16_t* a, const char16_t* b) {
        while (*a != 0 && *a == *b) ++a, ++b;
        return *a == *b;
    }

    static bool visit(void* user, const char16_t* path) {
        auto& self = *static_cast<Finding*>(user);
        if (self.wanted != nullptr && !samePath(path, self.wanted)) return false;
        DeviceLink& link = self.link;
        link.writeHandle = openInterface(self.ctx, path);
        link.readHandle = openInterface(self.ctx, path);
        HidAttributes attributes{};
        attributes.size = kAttributesSize;
        if (link.getAttributes(link.readHandle, &attributes) != 0 && attributes.vendorId == self.ctx.id.vendorId &&
            attributes.productId == self.ctx.id.productId)
            return self.found = true;
        closeIfOpen(self.ctx, link.writeHandle);
        closeIfOpen(self.ctx, link.readHandle);
        return false;
    }
    // A backend that throws ends the search as a failed one: nothing open.
    static void abandon(void* user) {
        auto& self = *static_cast<Finding*>(user);
        self.found = false;
        quietly([&] { closeIfOpen(self.ctx, self.link.writeHandle); });
        quietly([&] { closeIfOpen(self.ctx, self.link.readHandle); });
    }
};

}  // namespace

void openLink(DeviceLink& link, const LinkContext& ctx) {
    link = DeviceLink{};
    link.hidModule = ctx.ops->loadHidLibrary();
    if (link.hidModule == nullptr) {
        link.hidLoaded = 0;
        return;
    }
    link.getHidGuid = reinterpret_cast<GetHidGuidFn>(ctx.ops->resolveHidFunction(link.hidModule, "HidD_GetHidGuid"));
    link.getAttributes =
        reinterpret_cast<GetAttributesFn>(ctx.ops->resolveHidFunction(link.hidModule, "HidD_GetAttributes"));
    link.hidLoaded = (link.getHidGuid != nullptr && link.getAttributes != nullptr) ? 1 : 0;
}

std::uint32_t walkInterfaces(DeviceLink& link, const LinkContext& ctx, const InterfaceVisitor& visitor) {
    link.getHidGuid(&link.hidGuid);
    DevInfoSet set = ctx.ops->getClassDevs(&link.hidGuid, kDigcfPresent | kDigcfDeviceInterface);

    InterfaceData data{};
    data.cbSize = kInterfaceDataSize;
    std::uint32_t entries = 0;
    try {
        for (std::uint32_t index = 0; ctx.ops->enumDeviceInterfaces(set, &link.hidGuid, index, &data) != 0;
             ++index) {
            ++entries;
            if (visitEntry(ctx, set, data, visitor)) break;
        }
    } catch (...) {
        abandon(visitor);
        quietly([&] { ctx.ops->destroyDeviceInfoList(set); });
        throw;
    }
    try {
        ctx.ops->destroyDeviceInfoList(set);
    } catch (...) {
        abandon(visitor);
        throw;
    }
    return entries;
}

std::int32_t findDevice(DeviceLink& link, const LinkContext& ctx) {
    link.deviceFound = 0;
    if (link.hidLoaded == 0) return 0;
    Finding finding{link, ctx, nullptr};
    walkInterfaces(link, ctx, InterfaceVisitor{&Finding::visit, &Finding::abandon, &finding});
    link.deviceFound = finding.found ? 1 : 0;
    return link.deviceFound;
}

std::int32_t findDeviceAt(DeviceLink& link, const LinkContext& ctx, const char16_t* path) {
    link.deviceFound = 0;
    if (link.hidLoaded == 0 || path == nullptr) return 0;
    Finding finding{link, ctx, path};
    walkInterfaces(link, ctx, InterfaceVisitor{&Finding::visit, &Finding::abandon, &finding});
    link.deviceFound = finding.found ? 1 : 0;
    return link.deviceFound;
}

std::int32_t writeReport(DeviceLink& link, const LinkContext& ctx, const std::uint8_t (&packet)[kPacketSize],
                         TransferOutcome* outcome) {
    setOutcome(outcome, TransferOutcome::NoDevice);
    if (link.deviceFound == 0 || link.writeHandle == nullptr) return 0;

    std::uint8_t report[kReportSize];
    report[0] = 0x00;
    std::memcpy(report + 1, packet, kPacketSize);

    TransferResult result{};
    for (int failures = 0; failures < kWriteAttempts; ++failures) {
        result = ctx.ops->writeFile(link.writeHandle, report, kReportSize, ctx.writeAttemptTimeoutMs);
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

std::uint32_t readReport(DeviceLink& link, const LinkContext& ctx, std::uint8_t (&packet)[kPacketSize],
                         std::uint32_t timeoutMs, TransferOutcome* outcome) {
    setOutcome(outcome, TransferOutcome::NoDevice);
    if (link.deviceFound == 0 || link.readHandle == nullptr) return 0;

    std::uint8_t report[kReportSize] = {};
    const TransferResult result = ctx.ops->readFile(link.readHandle, report, kReportSize, timeoutMs);
    if (result.status == TransferStatus::Done) {
        std::memcpy(packet, report + 1, kPacketSize);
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

OsHandle openInterface(const LinkContext& ctx, const char16_t* path) {
    return ctx.ops->createFile(path, kGenericRead | kGenericWrite, kFileShareRead | kFileShareWrite, kOpenExisting, 0);
}

}  // namespace vellix
