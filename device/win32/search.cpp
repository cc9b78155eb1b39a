/*
 * Builds the listing of devices with a given vendor and product ID. searchDevices loads the link,
 * asks for presence where the table offers it, then walks the interfaces with a Listing as visitor
 * state. Each visit opens one interface, compares its attributes, records a match with its port,
 * and closes the handle before returning.
 */
#include "device/win32/walk.h"

namespace vellix::win32 {
namespace {

char16_t lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

// Windows device paths carry the identity: \\?\hid#vid_04d8&pid_003c#...
bool pathNamesIdentity(const char16_t* path, DeviceId id) {
    static constexpr char16_t kDigits[] = u"0123456789abcdef";
    char16_t identity[] = u"vid_0000&pid_0000";
    // Writes each ID as four lower-case hex digits, highest first: 0x04d8 is shifted by 12, 8, 4
    // and 0, giving 0, 4, d, 8. Offsets 4 and 13 are where the zeros after "vid_" and "pid_"
    // begin.
    for (int i = 0; i < 4; ++i) {
        identity[4 + i] = kDigits[(id.vendorId >> (12 - 4 * i)) & 0xF];
        identity[13 + i] = kDigits[(id.productId >> (12 - 4 * i)) & 0xF];
    }
    constexpr std::size_t n = sizeof identity / sizeof identity[0] - 1;
    for (const char16_t* p = path; *p != 0; ++p) {
        std::size_t i = 0;
        while (i < n && p[i] != 0 && lower(p[i]) == identity[i]) ++i;
        if (i == n) return true;
    }
    return false;
}

std::string portOf(const Win32Calls& calls, const char16_t* path) {
    if (calls.describePort == nullptr) return {};
    char text[kMaxPathBytes];
    const std::uint32_t n = calls.describePort(path, text, sizeof text);
    return n > 0 && n < sizeof text ? std::string(text, n) : std::string();
}

// Each interface opened once, its attributes read, closed again.
struct Listing {
    const Win32Calls& calls;
    DeviceId id;
    const DeviceLink& link;
    DeviceSearch& result;
    ListedDevice* out;
    std::uint32_t capacity;
    OsHandle open = nullptr;  // the interface being looked at

    // Cleared before the close: a close that throws is not tried again.
    void close() {
        const OsHandle handle = open;
        open = nullptr;
        if (handle != nullptr) calls.closeHandle(handle);
    }

    static bool visit(void* user, const char16_t* path) {
        auto& self = *static_cast<Listing*>(user);
        self.open = openInterface(self.calls, path);
        if (self.open == nullptr || self.open == invalidHandle()) {
            // Without a handle the attributes can't be read, so the path text is the only evidence
            // that this is the wanted device.
            if (pathNamesIdentity(path, self.id)) ++self.result.unopenable;
        } else {
            HidAttributes attributes{};
            attributes.size = kAttributesSize;
            if (self.link.getAttributes(self.open, &attributes) != 0 && attributes.vendorId == self.id.vendorId &&
                attributes.productId == self.id.productId) {
                if (self.result.listed < self.capacity && self.out != nullptr) {
                    ListedDevice& d = self.out[self.result.listed];
                    d.path = path;
                    d.port = portOf(self.calls, path);
                    d.versionNumber = attributes.versionNumber;
                    ++self.result.listed;
                }
                // Counted even when `out` is full or null: three matches with capacity 2 give
                // listed 2 and matching 3.
                ++self.result.matching;
            }
        }
        self.close();
        return false;
    }
    static void abandon(void* user) { static_cast<Listing*>(user)->close(); }
};

}  // namespace

DeviceSearch searchDevices(const Win32Calls& calls, DeviceId id, ListedDevice* out, std::uint32_t capacity) {
    DeviceSearch result{};
    DeviceLink link;
    openLink(link, calls);
    // Asked before the HID check, so that presence is still reported when the HID library did not
    // load.
    if (calls.diagnosePresence != nullptr)
        result.presenceKnown = calls.diagnosePresence(id.vendorId, id.productId, &result.presence);
    if (link.hidLoaded == 0) return result;

    Listing listing{calls, id, link, result, out, capacity};
    result.interfaces = walkInterfaces(link, calls, InterfaceVisitor{&Listing::visit, &Listing::abandon, &listing});
    return result;
}

}  // namespace vellix::win32
