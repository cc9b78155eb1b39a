// The platform operations over Linux hidraw. See platform_linux.h for how the
// link's Windows-shaped calls map onto sysfs and /dev.
#include "device/platform_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vellix {
namespace hidraw {
namespace {

// HID support is part of the kernel: the "module" is a marker, never a library.
char moduleMarker;

// hidraw numbers its nodes below 2^16 (its minors); more nodes than this are
// not listed, which a test station never comes near.
constexpr std::uint32_t kMaxNodes = 256;
constexpr std::size_t kPathMax = 4096;

struct NodeSet {
    char devRoot[kPathMax];
    std::uint32_t count;
    std::uint32_t nodes[kMaxNodes];  // N of hidrawN, ascending
};

// "hidraw" followed by decimal digits only; anything else in the class
// directory is no node of ours.
bool parseNodeName(const char* name, std::uint32_t* number) {
    if (std::strncmp(name, "hidraw", 6) != 0) return false;
    const char* digits = name + 6;
    if (*digits == '\0') return false;
    std::uint32_t value = 0;
    for (const char* c = digits; *c; ++c) {
        if (*c < '0' || *c > '9' || value > 0xFFFF) return false;
        value = value * 10 + static_cast<std::uint32_t>(*c - '0');
    }
    *number = value;
    return true;
}

// Lists <sysfs>/class/hidraw into nodes, ascending, at most kMaxNodes.
// -1 when the directory cannot be read (no hidraw support loaded).
int listNodes(const Roots& roots, std::uint32_t* nodes) {
    char path[kPathMax];
    if (std::snprintf(path, sizeof path, "%s/class/hidraw", roots.sysfs) >= static_cast<int>(sizeof path)) return -1;
    DIR* dir = opendir(path);
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        std::uint32_t number = 0;
        if (!parseNodeName(entry->d_name, &number) || count == static_cast<int>(kMaxNodes)) continue;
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

NodeSet* setOf(DevInfoSet set) {
    if (set == nullptr || set == invalidHandle()) return nullptr;
    return static_cast<NodeSet*>(set);
}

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

OsHandle handleOf(int fd) { return fd < 0 ? invalidHandle() : reinterpret_cast<OsHandle>(std::uintptr_t(fd)); }

std::uint64_t nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000u;
}

// The HID_ID line of a node's uevent: "HID_ID=bbbb:vvvvvvvv:pppppppp" in hex.
// False when the file or the line is missing or malformed.
bool readHidId(const Roots& roots, std::uint32_t node, std::uint32_t* vendor, std::uint32_t* product) {
    char path[kPathMax];
    if (std::snprintf(path, sizeof path, "%s/class/hidraw/hidraw%u/device/uevent", roots.sysfs, node) >=
        static_cast<int>(sizeof path))
        return false;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[4096];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    for (char* line = text; line != nullptr && *line;) {
        char* next = std::strchr(line, '\n');
        if (next != nullptr) *next++ = '\0';
        unsigned bus = 0, vid = 0, pid = 0;
        int used = 0;
        if (std::sscanf(line, "HID_ID=%4x:%8x:%8x%n", &bus, &vid, &pid, &used) == 3 && line[used] == '\0') {
            *vendor = vid;
            *product = pid;
            return true;
        }
        line = next;
    }
    return false;
}

using RawGetHidGuid = void (*)(Guid*);
using RawGetAttributes = std::uint8_t (*)(OsHandle, HidAttributes*);

// The HID class GUID, handed back as Windows does; this backend ignores it.
void getHidGuid(Guid* guid) {
    *guid = Guid{0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
}

std::uint8_t getAttributes(OsHandle handle, HidAttributes* attributes) {
    const int fd = descriptorOf(handle);
    if (fd < 0 || attributes == nullptr) return 0;
    hidraw_devinfo info{};
    if (ioctl(fd, HIDIOCGRAWINFO, &info) != 0) return 0;
    attributes->vendorId = static_cast<std::uint16_t>(info.vendor);
    attributes->productId = static_cast<std::uint16_t>(info.product);
    attributes->versionNumber = 0;  // hidraw does not tell it, and the link does not look
    return 1;
}

}  // namespace

ModuleHandle loadHidLibrary() { return &moduleMarker; }

HidProc resolveHidFunction(ModuleHandle module, const char* name) {
    if (module != &moduleMarker || name == nullptr) return nullptr;
    if (std::strcmp(name, "HidD_GetHidGuid") == 0)
        return reinterpret_cast<HidProc>(static_cast<RawGetHidGuid>(&getHidGuid));
    if (std::strcmp(name, "HidD_GetAttributes") == 0)
        return reinterpret_cast<HidProc>(static_cast<RawGetAttributes>(&getAttributes));
    return nullptr;
}

DevInfoSet getClassDevs(const Roots& roots, const Guid*, std::uint32_t) {
    auto* set = static_cast<NodeSet*>(std::malloc(sizeof(NodeSet)));
    if (set == nullptr) return invalidHandle();
    if (std::snprintf(set->devRoot, sizeof set->devRoot, "%s", roots.dev) >= static_cast<int>(sizeof set->devRoot)) {
        std::free(set);
        return invalidHandle();
    }
    const int count = listNodes(roots, set->nodes);
    if (count < 0) {
        std::free(set);
        return invalidHandle();
    }
    set->count = static_cast<std::uint32_t>(count);
    return set;
}

std::int32_t enumDeviceInterfaces(DevInfoSet set, const Guid* classGuid, std::uint32_t index, InterfaceData* data) {
    const NodeSet* nodes = setOf(set);
    if (nodes == nullptr || data == nullptr || index >= nodes->count) return 0;
    if (classGuid != nullptr) data->interfaceClassGuid = *classGuid;
    data->flags = 1;  // SPINT_ACTIVE
    data->reserved = index;
    return 1;
}

std::int32_t getInterfaceDetail(DevInfoSet set, InterfaceData* data, void* detail, std::uint32_t detailSize,
                                std::uint32_t* required) {
    const NodeSet* nodes = setOf(set);
    if (nodes == nullptr || data == nullptr || data->reserved >= nodes->count) return 0;
    char path[kPathMax];
    const int length = std::snprintf(path, sizeof path, "%s/hidraw%u", nodes->devRoot,
                                     nodes->nodes[data->reserved]);
    if (length < 0 || length >= static_cast<int>(sizeof path)) return 0;
    // Linux file names are bytes: each goes out as one UTF-16 unit, which
    // createFile turns back, so any device root round-trips unchanged.
    const std::uint32_t need = static_cast<std::uint32_t>(kDetailPathOffset + (length + 1) * sizeof(char16_t));
    if (required != nullptr) *required = need;
    if (detail == nullptr || detailSize < need) return 0;
    auto* out = static_cast<unsigned char*>(detail) + kDetailPathOffset;
    for (int i = 0; i <= length; ++i) {
        const char16_t unit = static_cast<unsigned char>(path[i]);
        std::memcpy(out + i * sizeof(char16_t), &unit, sizeof unit);
    }
    return 1;
}

std::int32_t destroyDeviceInfoList(DevInfoSet set) {
    NodeSet* nodes = setOf(set);
    if (nodes == nullptr) return 0;
    std::free(nodes);
    return 1;
}

OsHandle createFile(const char16_t* path) {
    if (path == nullptr) return invalidHandle();
    // Paths come from getInterfaceDetail, one unit per byte of the file name.
    char narrow[kPathMax];
    std::size_t n = 0;
    for (; path[n] != 0; ++n) {
        if (path[n] > 0xFF || n + 1 >= sizeof narrow) return invalidHandle();
        narrow[n] = static_cast<char>(path[n]);
    }
    narrow[n] = '\0';
    return handleOf(openNode(narrow));
}

TransferResult writeFile(OsHandle handle, const std::uint8_t* report, std::uint32_t length, std::uint32_t) {
    // A hidraw write cannot be bounded by poll: it ends when the device took
    // the report or when the kernel's own time-out for it ran out.
    const int fd = descriptorOf(handle);
    if (fd < 0) return TransferResult{TransferStatus::Failed, 0, EBADF};
    const ssize_t n = ::write(fd, report, length);
    if (n >= 0) return TransferResult{TransferStatus::Done, static_cast<std::uint32_t>(n), 0};
    const int error = errno;
    // The kernel gave up on the device: as final as a time-out elsewhere.
    if (error == ETIMEDOUT) return TransferResult{TransferStatus::TimedOut, 0, static_cast<std::uint32_t>(error)};
    return TransferResult{TransferStatus::Failed, 0, static_cast<std::uint32_t>(error)};
}

TransferResult readFile(OsHandle handle, std::uint8_t* buffer, std::uint32_t length, std::uint32_t timeoutMs) {
    const int fd = descriptorOf(handle);
    if (fd < 0) return TransferResult{TransferStatus::Failed, 0, EBADF};
    if (buffer == nullptr || length < 2) return TransferResult{TransferStatus::Failed, 0, EINVAL};

    const std::uint64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        const std::uint64_t now = nowMs();
        const std::uint64_t left = now >= deadline ? 0 : deadline - now;
        pollfd waiter{fd, POLLIN, 0};
        const int ready = ::poll(&waiter, 1, static_cast<int>(left > 0x7fffffff ? 0x7fffffff : left));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return TransferResult{TransferStatus::Failed, 0, static_cast<std::uint32_t>(errno)};
        }
        if (ready == 0) {
            if (nowMs() < deadline) continue;
            return TransferResult{TransferStatus::TimedOut, 0, ETIMEDOUT};
        }
        // A device without numbered reports delivers its data without an ID
        // byte; the link expects one in front, so 0 goes there.
        buffer[0] = 0;
        const ssize_t n = ::read(fd, buffer + 1, length - 1);
        if (n > 0) return TransferResult{TransferStatus::Done, static_cast<std::uint32_t>(n) + 1, 0};
        if (n < 0 && errno == EINTR) continue;
        // 0 bytes: the node went away (hangup) without an error code.
        return TransferResult{TransferStatus::Failed, 0, n < 0 ? static_cast<std::uint32_t>(errno) : ENODEV};
    }
}

std::int32_t closeHandle(OsHandle handle) {
    const int fd = descriptorOf(handle);
    if (fd < 0) return 0;
    return ::close(fd) == 0 ? 1 : 0;
}

std::int32_t diagnosePresence(const Roots& roots, std::uint16_t vendorId, std::uint16_t productId,
                              PresenceReport* report) {
    if (report == nullptr) return 0;
    *report = PresenceReport{};
    std::uint32_t nodes[kMaxNodes];
    const int count = listNodes(roots, nodes);
    if (count < 0) return 0;
    for (int i = 0; i < count; ++i) {
        std::uint32_t vid = 0, pid = 0;
        if (!readHidId(roots, nodes[i], &vid, &pid) || vid != vendorId || pid != productId) continue;
        ++report->present;
        char path[kPathMax];
        if (std::snprintf(path, sizeof path, "%s/hidraw%u", roots.dev, nodes[i]) >= static_cast<int>(sizeof path))
            continue;
        const int fd = openNode(path);
        if (fd >= 0) {
            ::close(fd);
            continue;
        }
        if (report->inaccessible++ == 0) {
            report->firstError = static_cast<std::uint32_t>(errno);
            // Cut to fit: the path is for a message, not for opening.
            const std::size_t keep = std::min(std::strlen(path), sizeof report->firstPath - 1);
            std::memcpy(report->firstPath, path, keep);
            report->firstPath[keep] = '\0';
        }
    }
    return 1;
}

}  // namespace hidraw

const PlatformOps& linuxPlatform() { return linuxPlatformAt<hidraw::kSystemRoots>(); }

}  // namespace vellix
