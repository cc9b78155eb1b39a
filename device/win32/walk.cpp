#include "device/win32/walk.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace vellix::win32 {
namespace {

constexpr std::uint32_t kMaxDetailSize = kDetailPathOffset + 2 * 32768;

// For a way out that is already an exception: nothing more may be thrown.
template <class F>
void quietly(F f) noexcept {
    try {
        f();
    } catch (...) {
    }
}

// One enumeration entry: its detail read into a buffer of its own and its
// path handed to the visitor. False when the entry has no usable detail, or
// when the visitor does not stop the walk.
bool visitEntry(const Win32Calls& calls, DevInfoSet set, InterfaceData& data, const InterfaceVisitor& visitor) {
    std::uint32_t required = 0;
    calls.getInterfaceDetail(set, &data, nullptr, 0, &required);  // a size query "fails" by design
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

    if (calls.getInterfaceDetail(set, &data, buffer, bufferSize, &required) == 0) return false;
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
    const Win32Calls& calls;
    DeviceId id;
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
        link.writeHandle = openInterface(self.calls, path);
        link.readHandle = openInterface(self.calls, path);
        HidAttributes attributes{};
        attributes.size = kAttributesSize;
        if (link.getAttributes(link.readHandle, &attributes) != 0 && attributes.vendorId == self.id.vendorId &&
            attributes.productId == self.id.productId)
            return self.found = true;
        closeIfOpen(self.calls, link.writeHandle);
        closeIfOpen(self.calls, link.readHandle);
        return false;
    }
    // A backend that throws ends the search as a failed one: nothing open.
    static void abandon(void* user) {
        auto& self = *static_cast<Finding*>(user);
        self.found = false;
        quietly([&] { closeIfOpen(self.calls, self.link.writeHandle); });
        quietly([&] { closeIfOpen(self.calls, self.link.readHandle); });
    }
};

}  // namespace

void openLink(DeviceLink& link, const Win32Calls& calls) {
    link = DeviceLink{};
    link.hidModule = calls.loadHidLibrary();
    if (link.hidModule == nullptr) {
        link.hidLoaded = 0;
        return;
    }
    link.getHidGuid = reinterpret_cast<GetHidGuidFn>(calls.resolveHidFunction(link.hidModule, "HidD_GetHidGuid"));
    link.getAttributes =
        reinterpret_cast<GetAttributesFn>(calls.resolveHidFunction(link.hidModule, "HidD_GetAttributes"));
    link.hidLoaded = (link.getHidGuid != nullptr && link.getAttributes != nullptr) ? 1 : 0;
}

std::uint32_t walkInterfaces(DeviceLink& link, const Win32Calls& calls, const InterfaceVisitor& visitor) {
    link.getHidGuid(&link.hidGuid);
    DevInfoSet set = calls.getClassDevs(&link.hidGuid, kDigcfPresent | kDigcfDeviceInterface);

    InterfaceData data{};
    data.cbSize = kInterfaceDataSize;
    std::uint32_t entries = 0;
    try {
        for (std::uint32_t index = 0; calls.enumDeviceInterfaces(set, &link.hidGuid, index, &data) != 0;
             ++index) {
            ++entries;
            if (visitEntry(calls, set, data, visitor)) break;
        }
    } catch (...) {
        abandon(visitor);
        quietly([&] { calls.destroyDeviceInfoList(set); });
        throw;
    }
    try {
        calls.destroyDeviceInfoList(set);
    } catch (...) {
        abandon(visitor);
        throw;
    }
    return entries;
}

std::int32_t findDevice(DeviceLink& link, const Win32Calls& calls, DeviceId id, const char16_t* path) {
    link.deviceFound = 0;
    if (link.hidLoaded == 0) return 0;
    Finding finding{link, calls, id, path};
    walkInterfaces(link, calls, InterfaceVisitor{&Finding::visit, &Finding::abandon, &finding});
    link.deviceFound = finding.found ? 1 : 0;
    return link.deviceFound;
}

void closeIfOpen(const Win32Calls& calls, OsHandle& handle) {
    if (handle != nullptr) {
        const OsHandle open = handle;
        handle = nullptr;
        calls.closeHandle(open);
    }
}

OsHandle openInterface(const Win32Calls& calls, const char16_t* path) {
    return calls.createFile(path, kGenericRead | kGenericWrite, kFileShareRead | kFileShareWrite, kOpenExisting, 0);
}

}  // namespace vellix::win32
