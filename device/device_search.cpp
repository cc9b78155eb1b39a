#include "device/device_search.h"

#include <cstdlib>
#include <cstring>

namespace vellix {
namespace {

constexpr std::uint32_t kMaxDetailSize = kDetailPathOffset + 2 * 32768;

char16_t lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

// Windows device paths carry the identity: \\?\hid#vid_04d8&pid_003c#...
bool pathNamesBootloader(const char16_t* path) {
    static constexpr char16_t kIdentity[] = u"vid_04d8&pid_003c";
    constexpr std::size_t n = sizeof kIdentity / sizeof kIdentity[0] - 1;
    for (const char16_t* p = path; *p != 0; ++p) {
        std::size_t i = 0;
        while (i < n && p[i] != 0 && lower(p[i]) == kIdentity[i]) ++i;
        if (i == n) return true;
    }
    return false;
}

void copyPath(char16_t (&to)[kListedPathChars], const char16_t* from) {
    std::uint32_t i = 0;
    for (; i + 1 < kListedPathChars && from[i] != 0; ++i) to[i] = from[i];
    to[i] = 0;
}

}  // namespace

DeviceSearch searchDevices(const LinkContext& ctx, ListedDevice* out, std::uint32_t capacity) {
    DeviceSearch result{};
    DeviceLink link;
    openLink(link, ctx);
    if (ctx.ops->diagnosePresence != nullptr)
        result.presenceKnown = ctx.ops->diagnosePresence(kVendorId, kProductId, &result.presence);
    if (link.hidLoaded == 0) return result;

    link.getHidGuid(&link.hidGuid);
    DevInfoSet set = ctx.ops->getClassDevs(&link.hidGuid, kDigcfPresent | kDigcfDeviceInterface);
    InterfaceData data{};
    data.cbSize = kInterfaceDataSize;
    for (std::uint32_t index = 0; ctx.ops->enumDeviceInterfaces(set, &link.hidGuid, index, &data) != 0; ++index) {
        ++result.interfaces;
        std::uint32_t required = 0;
        ctx.ops->getInterfaceDetail(set, &data, nullptr, 0, &required);
        if (required < kDetailFixedSize || required > kMaxDetailSize) continue;
        auto* buffer = static_cast<unsigned char*>(std::malloc(required));
        if (buffer == nullptr) continue;
        const std::uint32_t cbSize = kDetailFixedSize;
        std::memcpy(buffer, &cbSize, sizeof cbSize);
        std::uint32_t filled = required;
        if (ctx.ops->getInterfaceDetail(set, &data, buffer, required, &filled) != 0) {
            const std::size_t units = (required - kDetailPathOffset) / sizeof(char16_t);
            const char16_t nul = 0;
            std::memcpy(buffer + kDetailPathOffset + (units - 1) * sizeof(char16_t), &nul, sizeof nul);
            const auto* path = reinterpret_cast<const char16_t*>(buffer + kDetailPathOffset);

            const OsHandle handle = openInterface(ctx, path);
            if (handle == nullptr || handle == invalidHandle()) {
                if (pathNamesBootloader(path)) ++result.unopenable;
            } else {
                HidAttributes attributes{};
                attributes.size = kAttributesSize;
                if (link.getAttributes(handle, &attributes) != 0 && attributes.vendorId == kVendorId &&
                    attributes.productId == kProductId) {
                    if (result.listed < capacity && out != nullptr) {
                        copyPath(out[result.listed].path, path);
                        out[result.listed].versionNumber = attributes.versionNumber;
                        ++result.listed;
                    }
                    ++result.matching;
                }
            }
            if (handle != nullptr) ctx.ops->closeHandle(handle);
        }
        std::free(buffer);
    }
    ctx.ops->destroyDeviceInfoList(set);
    return result;
}

}  // namespace vellix
