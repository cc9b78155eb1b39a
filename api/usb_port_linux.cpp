/*
 * Finds a hidraw node's USB port: the path gives a node number, sysfs its device directory, and
 * the climb from there stops at the first name isUsbDeviceName accepts.
 */
#include "api/usb_port_linux.h"

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace vellix::api {

bool isUsbDeviceName(const std::string& name) {
    // Digits, one '-', then digits separated by single dots; each part short.
    std::size_t digits = 0;
    bool dash = false;
    for (const char c : name) {
        if (c >= '0' && c <= '9') {
            // The count restarts at each separator: 10-1.4.2 passes, 1234-1 fails at its fourth
            // digit.
            if (++digits > 3) return false;
        } else if ((c == '-' && !dash) || (c == '.' && dash)) {
            if (digits == 0) return false;
            dash = true;
            digits = 0;
        } else {
            return false;
        }
    }
    return dash && digits > 0;
}

std::string usbPortOf(const hidraw::Roots& roots, const std::string& devicePath) {
    namespace fs = std::filesystem;
    const std::string prefix = std::string(roots.dev) + "/hidraw";
    if (devicePath.compare(0, prefix.size(), prefix) != 0) return "";
    std::uint32_t node = 0;
    // Backing up 6 characters keeps "hidraw" in the name to be parsed.
    if (!hidraw::parseNodeName(std::string_view(devicePath).substr(prefix.size() - 6), &node)) return "";
    std::error_code ec;
    // Links must be resolved first, or the parents would be those of class/hidraw.
    const fs::path device = fs::canonical(
        fs::path(roots.sysfs) / "class" / "hidraw" / ("hidraw" + std::to_string(node)) / "device", ec);
    if (ec) return "";
    // Up from the HID device: its interface, then the USB device.
    int steps = 0;
    // From 1-2.3:1.0, refused for its colon, the climb reaches 1-2.3 before the hub 1-2.
    for (fs::path p = device; p.has_relative_path() && steps < 64; p = p.parent_path(), ++steps) {
        const std::string name = p.filename().string();
        if (isUsbDeviceName(name)) return name;
    }
    return "";
}

}  // namespace vellix::api
