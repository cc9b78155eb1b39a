// The hidraw backend over a fake tree: sysfs and /dev in a temporary folder,
// FIFOs standing in for hidraw nodes. HIDIOCGRAWINFO is one call a FIFO
// cannot answer, so this program supplies ioctl itself (it is linked before
// the C library) and answers that request for the nodes it made; everything
// else goes to the real ioctl. The kernel's own end of a write (ETIMEDOUT
// when the USB HID driver gives up) is the other, so write is supplied too:
// for one node that a test watches, it can fail as the kernel would, and it
// counts the writes that a signal interrupted.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device/device_link.h"
#include "tests/linux/open_descriptors.h"
#include "device/platform_linux.h"

namespace {

struct FakeIdentity {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    bool fails = false;  // the ioctl fails with EIO, as for a node mid-removal
};

// What "the kernel" answers HIDIOCGRAWINFO with, per node (device, inode).
std::map<std::pair<dev_t, ino_t>, FakeIdentity>& identities() {
    static std::map<std::pair<dev_t, ino_t>, FakeIdentity> table;
    return table;
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    struct stat st {};
    if (request == HIDIOCGRAWINFO && fstat(fd, &st) == 0) {
        const auto it = identities().find({st.st_dev, st.st_ino});
        if (it != identities().end()) {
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

namespace {

// What "the kernel" does with write() on the one node a test watches.
struct WriteWatch {
    std::pair<dev_t, ino_t> node{};
    std::vector<int> errors;  // the next writes fail with these in turn, writing nothing
    std::size_t nextError = 0;
    std::atomic<int> started{0};      // write() calls on the node
    std::atomic<int> interrupted{0};  // of those, ended by a signal (EINTR from the real write)
};
std::atomic<WriteWatch*> gWatch{nullptr};

}  // namespace

extern "C" ssize_t write(int fd, const void* buffer, size_t count) {
    using RealWrite = ssize_t (*)(int, const void*, size_t);
    static const auto real = reinterpret_cast<RealWrite>(dlsym(RTLD_NEXT, "write"));
    WriteWatch* watch = gWatch.load();
    struct stat st {};
    if (watch == nullptr || fstat(fd, &st) != 0 || std::make_pair(st.st_dev, st.st_ino) != watch->node)
        return real(fd, buffer, count);
    ++watch->started;
    if (watch->nextError < watch->errors.size()) {
        errno = watch->errors[watch->nextError++];
        return -1;
    }
    const ssize_t n = real(fd, buffer, count);
    if (n < 0 && errno == EINTR) {
        ++watch->interrupted;
        errno = EINTR;
    }
    return n;
}

namespace {

using namespace vellix;

// The roots the fake tree's backend instance is bound to; filled per test.
hidraw::Roots gRoots{"", ""};

using vellix::testing::openDescriptors;

std::pair<dev_t, ino_t> nodeKey(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return {st.st_dev, st.st_ino};
}

std::pair<dev_t, ino_t> handleKey(OsHandle handle) {
    struct stat st {};
    EXPECT_EQ(fstat(hidraw::descriptorOf(handle), &st), 0);
    return {st.st_dev, st.st_ino};
}

std::u16string u16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::string hidId(std::uint16_t vendor, std::uint16_t product) {
    char line[64];
    std::snprintf(line, sizeof line, "HID_ID=0003:%08X:%08X", vendor, product);
    return line;
}

enum class NodeKind {
    Fifo,       // opens; reports go through the FIFO
    Directory,  // listed, but does not open (EISDIR)
    Missing,    // listed in sysfs, no device node: unplugged after listing
    Full,       // /dev/full: opens, every write fails with ENOSPC
};

class FakeHidrawTree : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "vellix-hidraw-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        sys_ = root_ + "/sys";
        dev_ = root_ + "/dev";
        std::filesystem::create_directories(sys_ + "/class/hidraw");
        std::filesystem::create_directories(dev_);
        gRoots = hidraw::Roots{sys_.c_str(), dev_.c_str()};
        fdsAtStart_ = openDescriptors();
    }

    void TearDown() override {
        for (int fd : deviceEnds_) close(fd);
        EXPECT_EQ(openDescriptors(), fdsAtStart_) << "a descriptor was left open";
        identities().clear();
        std::filesystem::remove_all(root_);
    }

    std::string devPath(int n) const { return dev_ + "/hidraw" + std::to_string(n); }
    std::string sysPath(int n) const { return sys_ + "/class/hidraw/hidraw" + std::to_string(n); }

    // A node hidrawN with the given uevent text and the identity the ioctl gives.
    void addNode(int n, NodeKind kind, FakeIdentity identity, const std::string& uevent) {
        std::filesystem::create_directories(sysPath(n) + "/device");
        std::ofstream(sysPath(n) + "/device/uevent") << "DRIVER=hid-generic\n" << uevent << "\nHID_NAME=fake\n";
        const std::string path = devPath(n);
        switch (kind) {
            case NodeKind::Fifo: ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); break;
            case NodeKind::Directory: std::filesystem::create_directory(path); return;
            case NodeKind::Missing: return;
            case NodeKind::Full: std::filesystem::create_symlink("/dev/full", path); break;
        }
        identities()[nodeKey(path)] = identity;
    }
    void addNode(int n, NodeKind kind, std::uint16_t vendor, std::uint16_t product) {
        addNode(n, kind, FakeIdentity{vendor, product, false}, hidId(vendor, product));
    }

    // The device's end of a FIFO node: what the host writes comes out here,
    // and what is written here the host reads.
    int deviceEnd(int n) {
        const int fd = open(devPath(n).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        deviceEnds_.push_back(fd);
        return fd;
    }

    const PlatformOps& ops() const { return linuxPlatformAt<gRoots>(); }
    LinkContext context(const PlatformOps* platform = nullptr) {
        return LinkContext{platform ? platform : &ops(), 100, 100, 1000, EventSink{&record, &events}};
    }
    static void record(void* user, const LinkEvent& e) { static_cast<std::vector<LinkEvent>*>(user)->push_back(e); }

    std::vector<LinkEvent> events;
    std::string root_, sys_, dev_;

private:
    std::vector<int> deviceEnds_;
    std::size_t fdsAtStart_ = 0;
};

// --- finding the device -------------------------------------------------------

TEST_F(FakeHidrawTree, FindsTheFirstBootloaderNodeInNumericOrderPastEveryOtherKind) {
    addNode(0, NodeKind::Fifo, 0x046D, 0xC52B);                          // another vendor
    addNode(1, NodeKind::Fifo, 0x04D8, 0x0001);                          // right vendor, other product
    addNode(2, NodeKind::Fifo, FakeIdentity{0x1234, 0x003C}, "HID_ID=garbage");  // malformed uevent
    addNode(3, NodeKind::Directory, 0x04D8, 0x003C);                     // does not open
    addNode(4, NodeKind::Missing, 0x04D8, 0x003C);                       // gone before the open
    addNode(5, NodeKind::Fifo, FakeIdentity{0x04D8, 0x003C, true}, hidId(0x04D8, 0x003C));  // ioctl fails
    addNode(9, NodeKind::Fifo, 0x04D8, 0x003C);   // the one: 9 comes before 10 in number, not in text
    addNode(10, NodeKind::Fifo, 0x04D8, 0x003C);
    std::filesystem::create_directories(sys_ + "/class/hidraw/hidrawX");  // not a node name
    std::filesystem::create_directories(sys_ + "/class/hidraw/hidraw");

    const std::size_t before = openDescriptors();
    const LinkContext ctx = context();
    DeviceLink link;
    openLink(link, ctx);
    ASSERT_EQ(link.hidLoaded, 1);
    ASSERT_EQ(findDevice(link, ctx), 1);
    EXPECT_EQ(handleKey(link.readHandle), nodeKey(devPath(9)));
    EXPECT_EQ(handleKey(link.writeHandle), nodeKey(devPath(9)));
    EXPECT_NE(hidraw::descriptorOf(link.readHandle), hidraw::descriptorOf(link.writeHandle));
    EXPECT_EQ(openDescriptors(), before + 2) << "only the match's two descriptors stay open";
    closeLink(link, ctx);
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_TRUE(events.empty());
}

TEST_F(FakeHidrawTree, FindsNothingAndKeepsNothingOpenWhenNoNodeMatches) {
    struct Case {
        const char* name;
        bool withClassDir;
    };
    for (const Case c : {Case{"no hidraw class at all", false}, Case{"only other nodes", true}}) {
        SCOPED_TRACE(c.name);
        if (c.withClassDir) {
            addNode(0, NodeKind::Fifo, 0x046D, 0xC52B);
            addNode(1, NodeKind::Fifo, 0x003C, 0x04D8);  // the IDs swapped
            addNode(2, NodeKind::Directory, 0x04D8, 0x003C);
            addNode(3, NodeKind::Missing, 0x04D8, 0x003C);
        } else {
            std::filesystem::remove_all(sys_ + "/class");
        }
        const std::size_t before = openDescriptors();
        const LinkContext ctx = context();
        DeviceLink link;
        openLink(link, ctx);
        EXPECT_EQ(findDevice(link, ctx), 0);
        EXPECT_EQ(link.readHandle, nullptr);
        EXPECT_EQ(link.writeHandle, nullptr);
        EXPECT_EQ(openDescriptors(), before);
        closeLink(link, ctx);
    }
}

// The node is listed, then unplugged (sysfs entry and device node both gone)
// before the link gets to open it; the next node is still found.
TEST_F(FakeHidrawTree, ANodeThatVanishesAfterListingIsPassedOver) {
    addNode(0, NodeKind::Fifo, 0x04D8, 0x003C);
    addNode(1, NodeKind::Fifo, 0x04D8, 0x003C);
    static std::string vanishing;  // read by the wrapper below, which takes no context
    vanishing = root_;
    static PlatformOps unplugging = ops();
    unplugging.getClassDevs = [](const Guid* g, std::uint32_t flags) {
        DevInfoSet set = linuxPlatformAt<gRoots>().getClassDevs(g, flags);
        std::filesystem::remove_all(vanishing + "/sys/class/hidraw/hidraw0");
        std::filesystem::remove(vanishing + "/dev/hidraw0");
        return set;
    };
    const LinkContext ctx = context(&unplugging);
    DeviceLink link;
    openLink(link, ctx);
    ASSERT_EQ(findDevice(link, ctx), 1);
    EXPECT_EQ(handleKey(link.readHandle), nodeKey(devPath(1)));
    closeLink(link, ctx);
}

// --- opening ------------------------------------------------------------------

TEST_F(FakeHidrawTree, OpensCloseOnExecAndNeverAsDescriptorZero) {
    addNode(0, NodeKind::Fifo, 0x04D8, 0x003C);
    const std::u16string path = u16(devPath(0));

    const int savedStdin = fcntl(0, F_DUPFD_CLOEXEC, 100);
    ASSERT_GE(savedStdin, 0);
    close(0);  // the lowest free descriptor is now 0
    const OsHandle handle = openInterface(context(), path.c_str());
    const int fd = hidraw::descriptorOf(handle);
    const bool zeroStillFree = fcntl(0, F_GETFD) == -1 && errno == EBADF;
    dup2(savedStdin, 0);
    close(savedStdin);

    ASSERT_NE(handle, invalidHandle());
    EXPECT_GT(fd, 0);
    EXPECT_TRUE(zeroStillFree) << "the open's first descriptor, 0, was not given back";
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(ops().closeHandle(handle), 1);
}

TEST_F(FakeHidrawTree, AFailedOpenGivesTheInvalidHandleWhichCloseIgnores) {
    addNode(0, NodeKind::Directory, 0x04D8, 0x003C);
    for (const std::string& p : {devPath(0), devPath(7)}) {
        const std::u16string path = u16(p);
        EXPECT_EQ(openInterface(context(), path.c_str()), invalidHandle()) << p;
    }
    EXPECT_EQ(ops().closeHandle(invalidHandle()), 0);
    EXPECT_EQ(ops().closeHandle(nullptr), 0);
}

// --- reports ------------------------------------------------------------------

class FoundLink : public FakeHidrawTree {
protected:
    void SetUp() override {
        FakeHidrawTree::SetUp();
        addNode(0, NodeKind::Fifo, 0x04D8, 0x003C);
        device_ = deviceEnd(0);
        ctx_ = context();
        openLink(link_, ctx_);
        ASSERT_EQ(findDevice(link_, ctx_), 1);
    }
    void TearDown() override {
        closeLink(link_, ctx_);
        FakeHidrawTree::TearDown();
    }
    int device_ = -1;
    LinkContext ctx_{};
    DeviceLink link_{};
};

TEST_F(FoundLink, AnOutputReportGoesOutAs65BytesWithReportIdZeroFirst) {
    std::uint8_t packet[kPacketSize];
    for (std::uint32_t i = 0; i < kPacketSize; ++i) packet[i] = static_cast<std::uint8_t>(0xA0 + i);
    ASSERT_NE(writeReport(link_, ctx_, packet), 0);

    std::uint8_t seen[kReportSize + 8] = {};
    ASSERT_EQ(read(device_, seen, sizeof seen), static_cast<ssize_t>(kReportSize));
    EXPECT_EQ(seen[0], 0x00);
    EXPECT_EQ(std::memcmp(seen + 1, packet, kPacketSize), 0);
}

TEST_F(FoundLink, A64ByteInputReportArrivesBehindAZeroIdByte) {
    std::uint8_t sent[kPacketSize];
    for (std::uint32_t i = 0; i < kPacketSize; ++i) sent[i] = static_cast<std::uint8_t>(0xFF - i);
    sent[0] = 0x01;  // nothing may take the data's first byte for a report ID
    ASSERT_EQ(write(device_, sent, sizeof sent), static_cast<ssize_t>(kPacketSize));

    std::uint8_t packet[kPacketSize] = {};
    TransferOutcome outcome{};
    EXPECT_EQ(readReport(link_, ctx_, packet, 1000, &outcome), kReportSize);
    EXPECT_EQ(outcome, TransferOutcome::Done);
    EXPECT_EQ(std::memcmp(packet, sent, kPacketSize), 0);
    EXPECT_TRUE(events.empty());
}

TEST_F(FoundLink, ASilentDeviceEndsInOneBoundedFailedRead) {
    std::uint8_t packet[kPacketSize];
    std::memset(packet, 0x5A, sizeof packet);
    TransferOutcome outcome{};
    EXPECT_EQ(readReport(link_, ctx_, packet, 50, &outcome), 0u);
    EXPECT_EQ(outcome, TransferOutcome::TimedOut);
    for (std::uint8_t b : packet) ASSERT_EQ(b, 0x5A) << "the packet was touched";
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, LinkEventKind::ReadFailed);
    EXPECT_TRUE(events[0].timedOut);
}

// --- what the kernel makes of a write ------------------------------------------

int gWriteOps;  // writeFile calls the link made

const PlatformOps& countingOps() {
    static const PlatformOps ops = [] {
        PlatformOps o = linuxPlatformAt<gRoots>();
        o.writeFile = [](OsHandle h, const std::uint8_t* r, std::uint32_t n, std::uint32_t t) {
            ++gWriteOps;
            return hidraw::writeFile(h, r, n, t);
        };
        return o;
    }();
    return ops;
}

std::vector<std::uint8_t> outputReport(const std::uint8_t (&packet)[kPacketSize]) {
    std::vector<std::uint8_t> r{0x00};
    r.insert(r.end(), packet, packet + kPacketSize);
    return r;
}

// Whatever the device end holds now, without waiting.
std::vector<std::uint8_t> drain(int fd) {
    std::vector<std::uint8_t> all;
    std::uint8_t chunk[4096];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) all.insert(all.end(), chunk, chunk + n);
    return all;
}

TEST_F(FoundLink, EachEndOfAWriteAsTheKernelGivesIt) {
    struct Case {
        const char* name;
        std::vector<int> errors;  // what the kernel's write() fails with first
        int attempts;
        TransferOutcome outcome;
        bool timedOut;        // the event names a time-out
        std::uint32_t code;   // the event's code; 0: no event
    };
    const Case cases[] = {
        // usbhid gave up on the report: the write ends at once, with Linux's own code.
        {"the kernel's time-out", {ETIMEDOUT}, 1, TransferOutcome::TimedOut, true, ETIMEDOUT},
        {"a signal, three times", {EINTR, EINTR, EINTR}, 1, TransferOutcome::Done, false, 0},
        {"a failure, twice", {EIO, EIO}, 3, TransferOutcome::Done, false, 0},
        {"unplugged", std::vector<int>(kWriteAttempts + 5, ENODEV), kWriteAttempts, TransferOutcome::Failed, false,
         ENODEV},
    };
    std::uint8_t packet[kPacketSize] = {0x01, 0x02, 0x42, 0x20, 0x04};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteWatch watch;
        watch.node = nodeKey(devPath(0));
        watch.errors = c.errors;
        events.clear();
        gWriteOps = 0;
        LinkContext ctx = ctx_;
        ctx.ops = &countingOps();
        gWatch = &watch;
        TransferOutcome outcome{};
        const std::int32_t written = writeReport(link_, ctx, packet, &outcome);
        gWatch = nullptr;

        EXPECT_EQ(written != 0, c.outcome == TransferOutcome::Done);
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(gWriteOps, c.attempts) << "attempts the link counted";
        EXPECT_EQ(drain(device_), c.outcome == TransferOutcome::Done ? outputReport(packet) : std::vector<std::uint8_t>{});
        if (c.code == 0) {
            EXPECT_TRUE(events.empty());
        } else {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].kind, LinkEventKind::WriteFailed);
            EXPECT_EQ(events[0].timedOut, c.timedOut);
            EXPECT_EQ(events[0].errorCode, c.code);
        }
    }
}

void onSignal(int) {}

// A node that takes no report (a full FIFO) blocks the write, as a device
// does until usbhid gives up. A signal then interrupts it: the backend
// writes again, and the link counts no failed attempt.
TEST_F(FoundLink, AWriteThatASignalInterruptsIsMadeAgainNotCounted) {
    std::size_t filled = 0;
    const std::vector<std::uint8_t> filler(4096, 0xEE);
    for (std::size_t size : {filler.size(), std::size_t{1}})
        while (write(device_, filler.data(), size) == static_cast<ssize_t>(size)) filled += size;
    ASSERT_EQ(errno, EAGAIN);

    struct sigaction action {}, saved {};
    action.sa_handler = &onSignal;  // without SA_RESTART: the blocked write() ends with EINTR
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);
    WriteWatch watch;
    watch.node = nodeKey(devPath(0));
    gWriteOps = 0;
    LinkContext ctx = ctx_;
    ctx.ops = &countingOps();

    const pthread_t writer = pthread_self();
    std::vector<std::uint8_t> arrived;
    std::thread device([&] {
        using namespace std::chrono_literals;
        const auto deadline = std::chrono::steady_clock::now() + 10s;  // only a broken test waits this long
        while (watch.interrupted < 3 && std::chrono::steady_clock::now() < deadline) {
            if (watch.started > watch.interrupted) pthread_kill(writer, SIGUSR1);
            std::this_thread::sleep_for(5ms);
        }
        // Then the device takes the filling and, behind it, the report.
        while (arrived.size() < filled + kReportSize && std::chrono::steady_clock::now() < deadline) {
            const std::vector<std::uint8_t> more = drain(device_);
            arrived.insert(arrived.end(), more.begin(), more.end());
            std::this_thread::sleep_for(1ms);
        }
    });
    gWatch = &watch;
    std::uint8_t packet[kPacketSize] = {0x01, 0x05, 0xA5, 0x50, 0x04};
    TransferOutcome outcome{};
    const std::int32_t written = writeReport(link_, ctx, packet, &outcome);
    gWatch = nullptr;
    device.join();
    sigaction(SIGUSR1, &saved, nullptr);

    EXPECT_NE(written, 0);
    EXPECT_EQ(outcome, TransferOutcome::Done);
    EXPECT_EQ(watch.interrupted, 3) << "the write was not interrupted as the test meant";
    EXPECT_EQ(watch.started, 4) << "each interrupted write() is made again";
    EXPECT_EQ(gWriteOps, 1) << "an interrupted write counted as a failed attempt";
    EXPECT_TRUE(events.empty());
    ASSERT_EQ(arrived.size(), filled + kReportSize);
    EXPECT_EQ(std::vector<std::uint8_t>(arrived.begin() + static_cast<std::ptrdiff_t>(filled), arrived.end()),
              outputReport(packet));
}

TEST_F(FakeHidrawTree, AFailingWriteIsTriedAgainAndReportsErrno) {
    addNode(0, NodeKind::Full, 0x04D8, 0x003C);
    const LinkContext ctx = context();
    DeviceLink link;
    openLink(link, ctx);
    ASSERT_EQ(findDevice(link, ctx), 1);
    const std::uint8_t packet[kPacketSize] = {0x01, 0x02, 0x42, 0x20, 0x04};
    TransferOutcome outcome{};
    EXPECT_EQ(writeReport(link, ctx, packet, &outcome), 0);
    EXPECT_EQ(outcome, TransferOutcome::Failed);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, LinkEventKind::WriteFailed);
    EXPECT_FALSE(events[0].timedOut);
    EXPECT_EQ(events[0].errorCode, static_cast<std::uint32_t>(ENOSPC));
    closeLink(link, ctx);
}

// --- diagnostics --------------------------------------------------------------

TEST_F(FakeHidrawTree, DiagnosisCountsPresentAndInaccessibleNodesFromTheirUevent) {
    addNode(0, NodeKind::Fifo, 0x04D8, 0x003C);       // present, opens
    addNode(1, NodeKind::Directory, 0x04D8, 0x003C);  // present, does not open
    addNode(2, NodeKind::Fifo, FakeIdentity{0x04D8, 0x003C}, "HID_ID=0003:000004D8");  // cut short: not counted
    addNode(3, NodeKind::Fifo, FakeIdentity{0x04D8, 0x003C}, "HID_ID=0003:000004D8:0000003Cjunk");
    addNode(4, NodeKind::Fifo, 0x046D, 0x003C);
    addNode(5, NodeKind::Missing, 0x04D8, 0x003C);    // present in sysfs, no node
    std::filesystem::create_directories(sysPath(6));  // no device/uevent at all

    ASSERT_NE(ops().diagnosePresence, nullptr);
    PresenceReport report{};
    std::memset(&report, 0x77, sizeof report);
    ASSERT_EQ(ops().diagnosePresence(kVendorId, kProductId, &report), 1);
    EXPECT_EQ(report.present, 3u);
    EXPECT_EQ(report.inaccessible, 2u);
    EXPECT_EQ(report.firstError, static_cast<std::uint32_t>(EISDIR));
    const std::string first = devPath(1);
    EXPECT_STREQ(report.firstPath, first.substr(0, sizeof report.firstPath - 1).c_str());
}

TEST_F(FakeHidrawTree, DiagnosisSaysItCannotTellWithoutTheHidrawClass) {
    std::filesystem::remove_all(sys_ + "/class");
    PresenceReport report{};
    EXPECT_EQ(ops().diagnosePresence(kVendorId, kProductId, &report), 0);
    EXPECT_EQ(report.present, 0u);
}

// --- the backend's HID support ---------------------------------------------

TEST(HidrawBackend, HidSupportIsAlwaysThereWithBothFunctions) {
    const PlatformOps& ops = linuxPlatform();
    const ModuleHandle module = ops.loadHidLibrary();
    ASSERT_NE(module, nullptr);
    EXPECT_NE(ops.resolveHidFunction(module, "HidD_GetHidGuid"), nullptr);
    EXPECT_NE(ops.resolveHidFunction(module, "HidD_GetAttributes"), nullptr);
    EXPECT_EQ(ops.resolveHidFunction(module, "HidD_GetFeature"), nullptr);
    EXPECT_EQ(ops.resolveHidFunction(nullptr, "HidD_GetHidGuid"), nullptr);
}

}  // namespace
