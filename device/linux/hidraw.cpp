// The Linux backend over sysfs and hidraw (see hidraw.h).
#include "device/linux/hidraw.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vellix {
namespace hidraw {

// --- sysfs text ---------------------------------------------------------------
// Pure parsers of what the kernel writes, exact to its format: anything else
// is no device of ours. They take bytes, so that tests and the fuzzer need
// no files.

namespace {

constexpr std::uint32_t kMaxMajor = (1u << 12) - 1;  // the kernel's device numbers: 12 bits
constexpr std::uint32_t kMaxMinor = (1u << 20) - 1;  // and 20 bits

// A decimal number as the kernel prints one: digits only, no leading zero
// (but "0"), at most max. Consumes it from the front of text.
bool takeDecimal(std::string_view& text, std::uint32_t max, std::uint32_t* value) {
    std::size_t n = 0;
    std::uint64_t v = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
        v = v * 10 + static_cast<std::uint32_t>(text[n] - '0');
        if (v > max) return false;
        ++n;
    }
    if (n == 0 || (n > 1 && text[0] == '0')) return false;
    *value = static_cast<std::uint32_t>(v);
    text.remove_prefix(n);
    return true;
}

// Exactly `digits` upper-case hex digits, as "%0<digits>X" prints them.
bool takeHex(std::string_view& text, std::size_t digits, std::uint32_t* value) {
    if (text.size() < digits) return false;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9')
            v = (v << 4) | static_cast<std::uint32_t>(c - '0');
        else if (c >= 'A' && c <= 'F')
            v = (v << 4) | static_cast<std::uint32_t>(c - 'A' + 10);
        else
            return false;
    }
    *value = v;
    text.remove_prefix(digits);
    return true;
}

bool take(std::string_view& text, char c) {
    if (text.empty() || text.front() != c) return false;
    text.remove_prefix(1);
    return true;
}

}  // namespace

bool parseNodeName(std::string_view name, std::uint32_t* number) {
    constexpr std::string_view kPrefix = "hidraw";
    if (name.substr(0, kPrefix.size()) != kPrefix) return false;
    name.remove_prefix(kPrefix.size());
    std::uint32_t value = 0;
    if (!takeDecimal(name, kMaxMinor, &value) || !name.empty()) return false;
    *number = value;
    return true;
}

bool parseDevNumber(std::string_view text, std::uint32_t* major, std::uint32_t* minor) {
    std::uint32_t maj = 0, min = 0;
    if (!takeDecimal(text, kMaxMajor, &maj) || !take(text, ':') || !takeDecimal(text, kMaxMinor, &min) ||
        !take(text, '\n') || !text.empty())
        return false;
    *major = maj;
    *minor = min;
    return true;
}

bool parseUeventHidId(std::string_view text, HidId* id) {
    constexpr std::string_view kKey = "HID_ID=";
    bool found = false;
    HidId seen{};
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.substr(0, kKey.size()) != kKey) continue;
        // One HID_ID line, as the kernel writes: a second is no kernel's.
        if (found) return false;
        found = true;
        line.remove_prefix(kKey.size());
        if (!takeHex(line, 4, &seen.bus) || !take(line, ':') || !takeHex(line, 8, &seen.vendor) ||
            !take(line, ':') || !takeHex(line, 8, &seen.product) || !line.empty())
            return false;
    }
    if (!found) return false;
    *id = seen;
    return true;
}

namespace {

// hidraw numbers its nodes by their minors; more nodes than this are not
// listed, which a test station never comes near.
constexpr std::uint32_t kMaxNodes = 256;
constexpr std::size_t kPathMax = 4096;

// A sysfs attribute's text, whole: opened without blocking (a FIFO in its
// place would hold the search forever), a regular file only, and at most one
// page, as the kernel writes them. False for anything else.
constexpr std::size_t kSysfsTextMax = 4096;

bool readSysfsText(const char* path, char* text, std::size_t* length) {
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    std::size_t n = 0;
    while (ok) {
        // One byte past the bound tells a longer file from one that fits.
        const ssize_t got = ::read(fd, text + n, kSysfsTextMax + 1 - n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        n += static_cast<std::size_t>(got);
        if (n > kSysfsTextMax) ok = false;
    }
    ::close(fd);
    *length = n;
    return ok;
}

// <dev>/hidrawN; false when it does not fit.
bool nodePath(const Roots& roots, std::uint32_t node, char (&path)[kPathMax]) {
    const int n = std::snprintf(path, sizeof path, "%s/hidraw%u", roots.dev, node);
    return n >= 0 && n < static_cast<int>(sizeof path);
}

// Whether <dev>/hidrawN is the node sysfs lists as hidrawN: its device
// number (st_rdev) must equal the one in <sysfs>/class/hidraw/hidrawN/dev.
// 0 when it is; otherwise the errno that says why not: the node's own
// (ENOENT: not there), or ENODEV for another device or no readable number.
int checkNode(const Roots& roots, std::uint32_t node) {
    char path[kPathMax];
    if (!nodePath(roots, node, path)) return ENAMETOOLONG;
    struct stat st {};
    if (::stat(path, &st) != 0) return errno;
    if (std::snprintf(path, sizeof path, "%s/class/hidraw/hidraw%u/dev", roots.sysfs, node) >=
        static_cast<int>(sizeof path))
        return ENAMETOOLONG;
    char text[kSysfsTextMax + 1];
    std::size_t length = 0;
    std::uint32_t maj = 0, min = 0;
    if (!readSysfsText(path, text, &length) || !parseDevNumber(std::string_view(text, length), &maj, &min) ||
        major(st.st_rdev) != maj || minor(st.st_rdev) != min)
        return ENODEV;
    return 0;
}

enum class Listing {
    MatchingNodes,  // only nodes whose /dev entry is the device sysfs lists
    AllNames,       // every hidrawN in sysfs, whatever /dev holds
};

// Lists <sysfs>/class/hidraw into nodes, ascending, at most kMaxNodes.
// -1 when the directory cannot be read (no hidraw support loaded).
int listNodes(const Roots& roots, std::uint32_t (&nodes)[kMaxNodes], Listing listing = Listing::MatchingNodes) {
    char path[kPathMax];
    if (std::snprintf(path, sizeof path, "%s/class/hidraw", roots.sysfs) >= static_cast<int>(sizeof path)) return -1;
    DIR* dir = opendir(path);
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        std::uint32_t number = 0;
        if (!parseNodeName(entry->d_name, &number) || count == static_cast<int>(kMaxNodes)) continue;
        if (listing == Listing::MatchingNodes && checkNode(roots, number) != 0) continue;
        int at = count++;  // insertion sort: the list is short
        while (at > 0 && nodes[at - 1] > number) {
            nodes[at] = nodes[at - 1];
            --at;
        }
        nodes[at] = number;
    }
    closedir(dir);
    return count;
}

// A node opened read-write, never created. Linux has no share modes.
int openNode(const char* path) {
    int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd >= 0 && fd <= 2) {
        // Never a standard descriptor: the link reads handle 0 as none, and
        // a host started with stdout or stderr closed would write its own
        // output into the device through 1 or 2.
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        const int saved = errno;
        ::close(fd);
        errno = saved;
        fd = moved;
    }
    return fd;
}

void closeNode(int fd) {
    if (fd >= 0) ::close(fd);
}

OsHandle handleOf(int fd) { return reinterpret_cast<OsHandle>(std::uintptr_t(fd)); }

// What HIDIOCGRAWINFO tells of an open node, compared with the IDs asked for.
bool readsAs(int fd, DeviceId id) {
    hidraw_devinfo info{};
    if (ioctl(fd, HIDIOCGRAWINFO, &info) != 0) return false;
    // The kernel's fields are signed 16-bit.
    return static_cast<std::uint16_t>(info.vendor) == id.vendorId &&
           static_cast<std::uint16_t>(info.product) == id.productId;
}

// Linux file names are bytes: each goes out as one UTF-16 unit and comes
// back as one byte, so that any device root round-trips unchanged.
std::u16string widen(const char* path) {
    std::u16string wide;
    for (const char* p = path; *p != '\0'; ++p) wide.push_back(static_cast<unsigned char>(*p));
    return wide;
}

bool samePath(const char* path, const char16_t* wide) {
    std::size_t i = 0;
    for (; path[i] != '\0'; ++i)
        if (wide[i] != static_cast<unsigned char>(path[i])) return false;
    return wide[i] == 0;
}

std::uint64_t nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000u;
}

// The vendor and product in a node's uevent (its HID_ID line). False when
// the file is missing, not a sysfs file, or holds no HID_ID as the kernel
// writes it.
bool readHidId(const Roots& roots, std::uint32_t node, std::uint32_t* vendor, std::uint32_t* product) {
    char path[kPathMax];
    if (std::snprintf(path, sizeof path, "%s/class/hidraw/hidraw%u/device/uevent", roots.sysfs, node) >=
        static_cast<int>(sizeof path))
        return false;
    char text[kSysfsTextMax + 1];
    std::size_t length = 0;
    HidId id{};
    if (!readSysfsText(path, text, &length) || !parseUeventHidId(std::string_view(text, length), &id)) return false;
    *vendor = id.vendor;
    *product = id.product;
    return true;
}

std::string portOfNode(const Roots& roots, const char* path) {
    char port[kMaxPathBytes];
    const std::uint32_t n = describePort(roots, widen(path).c_str(), port, sizeof port);
    return n > 0 && n < sizeof port ? std::string(port, n) : std::string();
}

}  // namespace

bool isUsbPortName(std::string_view name) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
        return i > from;
    };
    if (!digits() || i == name.size() || name[i++] != '-' || !digits()) return false;
    while (i < name.size())
        if (name[i++] != '.' || !digits()) return false;
    return true;
}

std::string_view usbPortInPath(std::string_view rest) {
    while (!rest.empty()) {
        const std::size_t slash = rest.rfind('/');
        const std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
        if (isUsbPortName(name)) return name;
        if (slash == std::string_view::npos) break;
        rest = rest.substr(0, slash);
    }
    return {};
}

std::uint32_t describePort(const Roots& roots, const char16_t* path, char* out, std::uint32_t size) {
    if (path == nullptr || out == nullptr || size == 0) return 0;
    char narrow[kPathMax];
    std::size_t n = 0;
    for (; path[n] != 0; ++n) {
        if (path[n] > 0x7F || n + 1 >= sizeof narrow) return 0;
        narrow[n] = static_cast<char>(path[n]);
    }
    narrow[n] = '\0';
    const std::size_t rootLength = std::strlen(roots.dev);
    std::uint32_t node = 0;
    if (std::strncmp(narrow, roots.dev, rootLength) != 0 || narrow[rootLength] != '/' ||
        !parseNodeName(std::string_view(narrow + rootLength + 1), &node))
        return 0;
    char device[kPathMax];
    if (std::snprintf(device, sizeof device, "%s/class/hidraw/hidraw%u/device", roots.sysfs, node) >=
        static_cast<int>(sizeof device))
        return 0;
    char real[PATH_MAX];
    if (::realpath(device, real) == nullptr) return 0;
    // .../usb1/1-2/1-2:1.0/0003:04D8:003C.0001: the nearest folder named as a USB device is.
    const std::string_view name = usbPortInPath(real);
    if (name.empty() || name.size() + 1 > size) return 0;
    std::memcpy(out, name.data(), name.size());
    out[name.size()] = '\0';
    return static_cast<std::uint32_t>(name.size());
}

std::int32_t portOccupied(const Roots& roots, const char* port) {
    if (port == nullptr || !isUsbPortName(port)) return -1;
    char path[kPathMax];
    if (std::snprintf(path, sizeof path, "%s/bus/usb/devices/%s", roots.sysfs, port) >= static_cast<int>(sizeof path))
        return -1;
    struct stat st {};
    if (::stat(path, &st) == 0) return 1;
    return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
}

}  // namespace hidraw

const char* LinuxBackend::name() const noexcept { return "linux-hidraw"; }

DeviceSearch LinuxBackend::list(DeviceId id, ListedDevice* out, std::uint32_t capacity) const {
    DeviceSearch result{};
    std::uint32_t nodes[hidraw::kMaxNodes];
    const int count = hidraw::listNodes(*roots_, nodes, hidraw::Listing::AllNames);
    if (count < 0) return result;
    // One look at each node gives both accounts: the system's (the nodes
    // whose uevent names the IDs, and which of them this process may not
    // open) and the listing (the nodes that open and read as the IDs; a
    // hidraw path does not name the IDs, as a Windows one does).
    result.presenceKnown = 1;
    for (int i = 0; i < count; ++i) {
        std::uint32_t vid = 0, pid = 0;
        const bool named =
            hidraw::readHidId(*roots_, nodes[i], &vid, &pid) && vid == id.vendorId && pid == id.productId;
        if (named) ++result.presence.present;
        char path[hidraw::kPathMax];
        if (!hidraw::nodePath(*roots_, nodes[i], path)) continue;
        // A /dev entry that is not this device is never opened: opening
        // some other device may do something to it.
        int error = hidraw::checkNode(*roots_, nodes[i]);
        int fd = -1;
        if (error == 0) {
            ++result.interfaces;
            fd = hidraw::openNode(path);
            if (fd < 0) error = errno;
        }
        if (fd < 0) {
            if (named)
                notePresenceFailure(result.presence, path, std::strlen(path), static_cast<std::uint32_t>(error));
            continue;
        }
        const bool match = hidraw::readsAs(fd, id);
        ::close(fd);
        if (!match) continue;
        if (result.listed < capacity && out != nullptr) {
            ListedDevice& d = out[result.listed];
            d.path = hidraw::widen(path);
            d.port = hidraw::portOfNode(*roots_, path);
            d.versionNumber = 0;  // hidraw does not tell it
            ++result.listed;
        }
        ++result.matching;
    }
    return result;
}

bool LinuxBackend::open(DeviceId id, const char16_t* wanted, OpenDevice& out) const {
    std::uint32_t nodes[hidraw::kMaxNodes];
    const int count = hidraw::listNodes(*roots_, nodes);
    for (int i = 0; i < count; ++i) {
        char path[hidraw::kPathMax];
        if (!hidraw::nodePath(*roots_, nodes[i], path)) continue;
        if (wanted != nullptr && !hidraw::samePath(path, wanted)) continue;
        const int write = hidraw::openNode(path);
        const int read = hidraw::openNode(path);
        if (write >= 0 && read >= 0 && hidraw::readsAs(read, id)) {
            out.write = hidraw::handleOf(write);
            out.read = hidraw::handleOf(read);
            return true;
        }
        hidraw::closeNode(write);
        hidraw::closeNode(read);
    }
    return false;
}

// limitMs cannot bound a hidraw write: poll always reports the node
// writable and write() ignores O_NONBLOCK. The kernel bounds it instead: the
// USB HID driver gives up on an output report that the device does not take
// after 5 s (USB_CTRL_SET_TIMEOUT), and write() fails with ETIMEDOUT, as
// final as a time-out elsewhere. A signal that interrupts the write was no
// attempt of the device's: the same report is written again.
TransferResult LinuxBackend::write(OsHandle handle, const std::uint8_t (&report)[kReportSize], std::uint32_t) const {
    const int fd = hidraw::descriptorOf(handle);
    if (fd < 0) return TransferResult{TransferStatus::Failed, 0, EBADF};
    ssize_t n;
    do {
        n = ::write(fd, report, kReportSize);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return TransferResult{TransferStatus::Done, static_cast<std::uint32_t>(n), 0};
    const int error = errno;
    if (error == ETIMEDOUT) return TransferResult{TransferStatus::TimedOut, 0, static_cast<std::uint32_t>(error)};
    return TransferResult{TransferStatus::Failed, 0, static_cast<std::uint32_t>(error)};
}

TransferResult LinuxBackend::read(OsHandle handle, std::uint8_t (&report)[kReportSize], std::uint32_t limitMs) const {
    const int fd = hidraw::descriptorOf(handle);
    if (fd < 0) return TransferResult{TransferStatus::Failed, 0, EBADF};

    const std::uint64_t deadline = hidraw::nowMs() + limitMs;
    for (;;) {
        const std::uint64_t now = hidraw::nowMs();
        const std::uint64_t left = now >= deadline ? 0 : deadline - now;
        pollfd waiter{fd, POLLIN, 0};
        const int ready = ::poll(&waiter, 1, static_cast<int>(left > 0x7fffffff ? 0x7fffffff : left));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return TransferResult{TransferStatus::Failed, 0, static_cast<std::uint32_t>(errno)};
        }
        if (ready == 0) {
            if (hidraw::nowMs() < deadline) continue;
            return TransferResult{TransferStatus::TimedOut, 0, ETIMEDOUT};
        }
        // A device without numbered reports delivers its data without an ID
        // byte; the link expects one in front, so 0 goes there.
        report[0] = 0;
        const ssize_t n = ::read(fd, report + 1, kReportSize - 1);
        if (n > 0) return TransferResult{TransferStatus::Done, static_cast<std::uint32_t>(n) + 1, 0};
        if (n < 0 && errno == EINTR) continue;
        // 0 bytes: the node went away (hangup) without an error code.
        return TransferResult{TransferStatus::Failed, 0, n < 0 ? static_cast<std::uint32_t>(errno) : ENODEV};
    }
}

void LinuxBackend::close(OsHandle handle) const { hidraw::closeNode(hidraw::descriptorOf(handle)); }

std::int32_t LinuxBackend::portOccupied(const char* port) const { return hidraw::portOccupied(*roots_, port); }

const Backend& linuxBackend() {
    static const LinuxBackend backend{hidraw::kSystemRoots};
    return backend;
}

}  // namespace vellix
