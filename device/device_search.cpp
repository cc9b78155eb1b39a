/*
 * Lists the connected HID interfaces that report the expected vendor and product IDs, and answers
 * whether a port is in use. searchDevices asks for the system's presence account first, then hands
 * a Listing to walkInterfaces, whose visit callback opens an interface, compares its attributes,
 * fills the caller's array and closes the handle again. The counts gather in one DeviceSearch that
 * the Listing holds by reference.
 */
#include "device/device_search.h"

namespace vellix {
namespace {

char16_t lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

// Windows device paths carry the identity: \\?\hid#vid_04d8&pid_003c#...
bool pathNamesBootloader(const char16_t* path) {
    // Must stay lower case: only the path's characters are folded before the comparison.
    static constexpr char16_t kIdentity[] = u"vid_04d8&pid_003c";
    // Less one for the terminating zero, which leaves 17 characters to match.
    constexpr std::size_t n = sizeof kIdentity / sizeof kIdentity[0] - 1;
    for (const char16_t* p = path; *p != 0; ++p) {
        std::size_t i = 0;
        while (i < n && p[i] != 0 && lower(p[i]) == kIdentity[i]) ++i;
        if (i == n) return true;
    }
    return false;
}

// Cuts a path that is too long, keeping the last element for the terminating zero.
void copyPath(char16_t (&to)[kListedPathChars], const char16_t* from) {
    std::uint32_t i = 0;
    for (; i + 1 < kListedPathChars && from[i] != 0; ++i) to[i] = from[i];
    to[i] = 0;
}

// Each interface opened once, its attributes read, closed again.
struct Listing {
    const LinkContext& ctx;
    const DeviceLink& link;
    DeviceSearch& result;
    ListedDevice* out;
    std::uint32_t capacity;
    OsHandle open = nullptr;  // the interface being looked at

    // Cleared before the close: a close that throws is not tried again.
    void close() {
        const OsHandle handle = open;
        open = nullptr;
        if (handle != nullptr) ctx.ops->closeHandle(handle);
    }

    static bool visit(void* user, const char16_t* path) {
        auto& self = *static_cast<Listing*>(user);
        self.open = openInterface(self.ctx, path);
        if (self.open == nullptr || self.open == invalidHandle()) {
            // With no handle there are no attributes to read, so the path text alone decides
            // whether this counts as unopenable.
            if (pathNamesBootloader(path)) ++self.result.unopenable;
        } else {
            HidAttributes attributes{};
            attributes.size = kAttributesSize;
            if (self.link.getAttributes(self.open, &attributes) != 0 && attributes.vendorId == kVendorId &&
                attributes.productId == kProductId) {
                // A full or null array stops the copying, not the counting: three matches with
                // capacity 2 give listed 2 and matching 3.
                if (self.result.listed < self.capacity && self.out != nullptr) {
                    ListedDevice& entry = self.out[self.result.listed];
                    copyPath(entry.path, path);
                    entry.versionNumber = attributes.versionNumber;
                    entry.port[0] = 0;
                    if (self.ctx.ops->devicePort == nullptr || self.ctx.ops->devicePort(path, entry.port, kPortChars) == 0)
                        entry.port[0] = 0;
                    // Raised only once the entry is filled, so listed is also the index of the
                    // next free entry.
                    ++self.result.listed;
                }
                ++self.result.matching;
            }
        }
        self.close();
        return false;
    }
    static void abandon(void* user) { static_cast<Listing*>(user)->close(); }
};

}  // namespace

DeviceSearch searchDevices(const LinkContext& ctx, ListedDevice* out, std::uint32_t capacity) {
    DeviceSearch result{};
    DeviceLink link;
    openLink(link, ctx);
    if (ctx.ops->diagnosePresence != nullptr)
        result.presenceKnown = ctx.ops->diagnosePresence(kVendorId, kProductId, &result.presence);
    // Presence is already filled in here, so it is reported even when the interfaces cannot be
    // walked.
    if (link.hidLoaded == 0) return result;

    Listing listing{ctx, link, result, out, capacity};
    result.interfaces = walkInterfaces(link, ctx, InterfaceVisitor{&Listing::visit, &Listing::abandon, &listing});
    return result;
}

std::int32_t portOccupied(const LinkContext& ctx, const char* port) {
    if (ctx.ops->portOccupied == nullptr || port == nullptr || port[0] == 0) return -1;
    return ctx.ops->portOccupied(port);
}

}  // namespace vellix
