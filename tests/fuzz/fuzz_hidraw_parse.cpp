// The Linux backend's readers of sysfs text: node names, dev files and a
// uevent's HID_ID line, all given the same bytes. Each is judged against the
// kernel's own way of writing them: text is accepted exactly when printing
// the values read back with the kernel's format gives the same bytes
//   hidraw%u   (a minor, below 2^20)
//   %u:%u\n    (major below 2^12, minor below 2^20)
//   HID_ID=%04X:%08X:%08X   (the only line that starts with HID_ID=)
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "device/linux/hidraw.h"
#include "reference.h"

using namespace vellix;

namespace {

// A decimal field read loosely, for the round trip to judge: any run that
// from_chars takes whole, no bound but 64 bits.
bool looseDecimal(std::string_view text, unsigned long long* value) {
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return error == std::errc() && end == text.data() + text.size();
}

bool refNodeName(const std::string& name, std::uint32_t* number) {
    if (name.rfind("hidraw", 0) != 0) return false;
    unsigned long long n = 0;
    if (!looseDecimal(std::string_view(name).substr(6), &n) || n >= (1u << 20)) return false;
    if ("hidraw" + std::to_string(n) != name) return false;
    *number = static_cast<std::uint32_t>(n);
    return true;
}

bool refDevNumber(const std::string& text, std::uint32_t* major, std::uint32_t* minor) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos || text.empty() || text.back() != '\n') return false;
    unsigned long long maj = 0, min = 0;
    if (!looseDecimal(std::string_view(text).substr(0, colon), &maj) ||
        !looseDecimal(std::string_view(text).substr(colon + 1, text.size() - colon - 2), &min))
        return false;
    if (maj >= (1u << 12) || min >= (1u << 20)) return false;
    char printed[64];
    std::snprintf(printed, sizeof printed, "%llu:%llu\n", maj, min);
    if (printed != text) return false;
    *major = static_cast<std::uint32_t>(maj);
    *minor = static_cast<std::uint32_t>(min);
    return true;
}

bool refHidId(const std::string& text, hidraw::HidId* id) {
    std::istringstream in(text);
    std::vector<std::string> keyed;
    for (std::string line; std::getline(in, line, '\n');)
        if (line.rfind("HID_ID=", 0) == 0) keyed.push_back(line);
    if (keyed.size() != 1 || keyed[0].size() != 29) return false;
    const std::string& line = keyed[0];
    const auto field = [&](std::size_t at, std::size_t n) {
        return std::strtoul(line.substr(at, n).c_str(), nullptr, 16);
    };
    const unsigned long bus = field(7, 4), vendor = field(12, 8), product = field(21, 8);
    char printed[64];
    std::snprintf(printed, sizeof printed, "HID_ID=%04lX:%08lX:%08lX", bus, vendor, product);
    if (printed != line) return false;
    *id = hidraw::HidId{static_cast<std::uint32_t>(bus), static_cast<std::uint32_t>(vendor),
                        static_cast<std::uint32_t>(product)};
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 8192) return 0;  // sysfs text is one page at most; twice that covers the bound
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::uint32_t number = 0, refNumber = 0;
    const bool named = hidraw::parseNodeName(text, &number);
    FUZZ_CHECK(named == refNodeName(text, &refNumber));
    if (named) FUZZ_CHECK(number == refNumber);

    std::uint32_t major = 0, minor = 0, refMajor = 0, refMinor = 0;
    const bool numbered = hidraw::parseDevNumber(text, &major, &minor);
    FUZZ_CHECK(numbered == refDevNumber(text, &refMajor, &refMinor));
    if (numbered) FUZZ_CHECK(major == refMajor && minor == refMinor);

    hidraw::HidId id{}, refId{};
    const bool identified = hidraw::parseUeventHidId(text, &id);
    FUZZ_CHECK(identified == refHidId(text, &refId));
    if (identified) FUZZ_CHECK(id.bus == refId.bus && id.vendor == refId.vendor && id.product == refId.product);
    return 0;
}
