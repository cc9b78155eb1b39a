// HIDIOCGRAWINFO for fake hidraw nodes. It is the one call that a stand-in
// node (a FIFO, a pseudo terminal) cannot answer, so a test program that
// includes this header (in one file) supplies ioctl itself, linked before
// the C library: that request is answered for the nodes in identities(),
// everything else goes to the real ioctl.
#pragma once

#include <dlfcn.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <utility>

namespace vellix::testing {

struct FakeIdentity {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    bool fails = false;  // the ioctl fails with EIO, as for a node mid-removal
};

// What "the kernel" answers HIDIOCGRAWINFO with, per node (device, inode).
inline std::map<std::pair<dev_t, ino_t>, FakeIdentity>& identities() {
    static std::map<std::pair<dev_t, ino_t>, FakeIdentity> table;
    return table;
}

}  // namespace vellix::testing

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    struct stat st {};
    if (request == HIDIOCGRAWINFO && fstat(fd, &st) == 0) {
        const auto& table = vellix::testing::identities();
        const auto it = table.find({st.st_dev, st.st_ino});
        if (it != table.end()) {
            if (it->second.fails) {
                errno = EIO;
                return -1;
            }
            auto* info = static_cast<hidraw_devinfo*>(arg);
            info->bustype = 3;  // BUS_USB
            // The kernel's fields are signed 16-bit: IDs above 0x7FFF come out negative.
            info->vendor = static_cast<__s16>(it->second.vendor);
            info->product = static_cast<__s16>(it->second.product);
            return 0;
        }
    }
    using RealIoctl = int (*)(int, unsigned long, ...);
    static const auto real = reinterpret_cast<RealIoctl>(dlsym(RTLD_NEXT, "ioctl"));
    return real(fd, request, arg);
}
