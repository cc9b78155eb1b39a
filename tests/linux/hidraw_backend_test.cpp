// The hidraw backend over a fake tree: sysfs and /dev in a temporary folder,
// FIFOs standing in for hidraw nodes, their HIDIOCGRAWINFO answered by
// tests/linux/fake_hidraw_ioctl.h. The kernel's own end of a write (ETIMEDOUT
// when the USB HID driver gives up) is the other call a FIFO cannot answer,
// so write is supplied too: for one node that a test watches, it can fail as
// the kernel would, and it counts the writes that a signal interrupted. And
// open, so that a node can be unplugged between the listing and its open.
#include <dirent.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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
#include "device/device_search.h"
#include "device/linux/hidraw.h"
#include "protocol/packet.h"
#include "tests/linux/fake_hidraw_ioctl.h"
#include "tests/linux/open_descriptors.h"

namespace {

// A device node that "is unplugged" (its sysfs entry and the node removed)
// the moment something opens it; empty for none.
std::string gUnplugNode;
std::string gUnplugSysfs;
// A node whose next opens fail with these in turn (0: opens as it would).
std::string gFailingNode;
std::vector<int> gOpenErrors;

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

using RealOpen = int (*)(const char*, int, ...);

int openAndMaybeUnplug(RealOpen real, const char* path, int flags, va_list args) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) mode = static_cast<mode_t>(va_arg(args, int));
    if (!gUnplugNode.empty() && gUnplugNode == path) {
        gUnplugNode.clear();
        std::filesystem::remove_all(gUnplugSysfs);
        std::filesystem::remove(path);
    }
    if (!gFailingNode.empty() && gFailingNode == path && !gOpenErrors.empty()) {
        const int error = gOpenErrors.front();
        gOpenErrors.erase(gOpenErrors.begin());
        if (error != 0) {
            errno = error;
            return -1;
        }
    }
    return real(path, flags, mode);
}

extern "C" int open(const char* path, int flags, ...) {
    static const auto real = reinterpret_cast<RealOpen>(dlsym(RTLD_NEXT, "open"));
    va_list args;
    va_start(args, flags);
    const int fd = openAndMaybeUnplug(real, path, flags, args);
    va_end(args);
    return fd;
}

extern "C" int open64(const char* path, int flags, ...) {
    static const auto real = reinterpret_cast<RealOpen>(dlsym(RTLD_NEXT, "open64"));
    va_list args;
    va_start(args, flags);
    const int fd = openAndMaybeUnplug(real, path, flags, args);
    va_end(args);
    return fd;
}

namespace {

using namespace vellix;

// The roots the fake tree's backend is bound to; filled per test.
hidraw::Roots gRoots{"", ""};
const LinuxBackend gBackend{gRoots};

using vellix::testing::FakeIdentity;
using vellix::testing::identities;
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
    std::string sysPath(int n) const { return sysPath("hidraw" + std::to_string(n)); }
    std::string sysPath(const std::string& name) const { return sys_ + "/class/hidraw/" + name; }

    // A node with the given uevent text and the identity the ioctl gives:
    // <sysfs>/class/hidraw/<name> and <dev>/hidrawN. Its sysfs dev file holds
    // the node's own device number, as the kernel's does (0:0 for a FIFO or a
    // directory); one that is missing gets a number as hidraw's would be.
    void addNode(const std::string& name, int n, NodeKind kind, FakeIdentity identity, const std::string& uevent) {
        std::filesystem::create_directories(sysPath(name) + "/device");
        std::ofstream(sysPath(name) + "/device/uevent") << "DRIVER=hid-generic\n" << uevent << "\nHID_NAME=fake\n";
        const std::string path = devPath(n);
        switch (kind) {
            case NodeKind::Fifo: ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); break;
            case NodeKind::Directory: std::filesystem::create_directory(path); break;
            case NodeKind::Missing: break;
            case NodeKind::Full: std::filesystem::create_symlink("/dev/full", path); break;
        }
        struct stat st {};
        const bool there = stat(path.c_str(), &st) == 0;
        std::ofstream(sysPath(name) + "/dev") << (there ? major(st.st_rdev) : 241u) << ":"
                                              << (there ? minor(st.st_rdev) : static_cast<unsigned>(n)) << "\n";
        if (kind == NodeKind::Fifo || kind == NodeKind::Full) identities()[nodeKey(path)] = identity;
    }
    void addNode(int n, NodeKind kind, FakeIdentity identity, const std::string& uevent) {
        addNode("hidraw" + std::to_string(n), n, kind, identity, uevent);
    }
    void addNode(int n, NodeKind kind, std::uint16_t vendor, std::uint16_t product) {
        addNode(n, kind, FakeIdentity{vendor, product, false}, hidId(vendor, product));
    }
    void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

    // The device's end of a FIFO node: what the host writes comes out here,
    // and what is written here the host reads.
    int deviceEnd(int n) {
        const int fd = open(devPath(n).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        deviceEnds_.push_back(fd);
        return fd;
    }

    const Backend& backend() const { return gBackend; }
    LinkContext context() {
        return LinkContext{&gBackend, 100, 100, 1000, EventSink{&record, &events}};
    }
    // The system's account of presence, as a listing gives it.
    PresenceReport presence(std::int32_t known = 1) {
        const DeviceSearch search = gBackend.list(DeviceId{}, nullptr, 0);
        EXPECT_EQ(search.presenceKnown, known);
        return search.presence;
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
    // Names the kernel never gives, each over a bootloader node that a
    // looser reading (6, 7) would reach before 9.
    addNode("hidraw06", 6, NodeKind::Fifo, FakeIdentity{0x04D8, 0x003C}, hidId(0x04D8, 0x003C));
    addNode("hidraw007", 7, NodeKind::Fifo, FakeIdentity{0x04D8, 0x003C}, hidId(0x04D8, 0x003C));
    std::filesystem::create_directories(sys_ + "/class/hidraw/hidrawX");  // not a node name
    std::filesystem::create_directories(sys_ + "/class/hidraw/hidraw");

    const std::size_t before = openDescriptors();
    const LinkContext ctx = context();
    DeviceLink link;
    openLink(link, ctx);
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
    gUnplugSysfs = sysPath(0);
    gUnplugNode = devPath(0);
    const LinkContext ctx = context();
    DeviceLink link;
    openLink(link, ctx);
    const std::int32_t found = findDevice(link, ctx);
    EXPECT_TRUE(gUnplugNode.empty()) << "the node was never opened";
    gUnplugNode.clear();
    ASSERT_EQ(found, 1);
    EXPECT_EQ(handleKey(link.readHandle), nodeKey(devPath(1)));
    closeLink(link, ctx);
}

// The node in /dev must be the device sysfs lists: another device's number,
// a number on a node that has none, or no number at all keeps it out of the
// search, and the diagnosis counts it as present but not to be opened.
TEST_F(FakeHidrawTree, ANodeWhoseNumberIsNotSysfsOneIsNeitherFoundNorOpened) {
    struct Case {
        const char* name;
        NodeKind kind;
        const char* dev;  // the sysfs dev file; nullptr: none
        bool found;
    };
    for (const Case c : {
             Case{"the node's own number", NodeKind::Full, "1:7\n", true},  // /dev/full is 1:7
             Case{"another device's number", NodeKind::Full, "1:3\n", false},
             Case{"a FIFO that sysfs gives a number", NodeKind::Fifo, "241:0\n", false},
             Case{"the number not as the kernel writes it", NodeKind::Full, "1:7", false},
             Case{"no dev file", NodeKind::Full, nullptr, false},
         }) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(sys_ + "/class/hidraw");
        std::filesystem::remove_all(dev_);
        std::filesystem::create_directories(dev_);
        identities().clear();
        addNode(0, c.kind, 0x04D8, 0x003C);
        if (c.dev != nullptr)
            writeFile(sysPath(0) + "/dev", c.dev);
        else
            std::filesystem::remove(sysPath(0) + "/dev");

        const LinkContext ctx = context();
        DeviceLink link;
        openLink(link, ctx);
        EXPECT_EQ(findDevice(link, ctx), c.found ? 1 : 0);
        closeLink(link, ctx);

        const PresenceReport report = presence();
        EXPECT_EQ(report.present, 1u);
        EXPECT_EQ(report.inaccessible, c.found ? 0u : 1u);
        EXPECT_EQ(report.firstError, c.found ? 0u : static_cast<std::uint32_t>(ENODEV));
    }
}

// Sysfs files no kernel makes: each is passed over, and neither the search
// nor the diagnosis waits on one. Before the fix a FIFO as a uevent held the
// search forever; the alarm turns such a hang into a failure.
TEST_F(FakeHidrawTree, NoSysfsFileCanHoldTheSearch) {
    alarm(60);
    const FakeIdentity other{0x046D, 0xC52B, false};  // the search passes these by their ioctl
    const std::string good = hidId(0x04D8, 0x003C);
    for (int n = 0; n <= 4; ++n) addNode(n, NodeKind::Fifo, other, good);
    const auto uevent = [&](int n) { return sysPath(n) + "/device/uevent"; };
    for (int n : {0, 1}) {
        std::filesystem::remove(uevent(n));
        ASSERT_EQ(mkfifo(uevent(n).c_str(), 0600), 0);
    }
    // A writer that never writes: a read would wait for it.
    const int holder = open(uevent(1).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    std::filesystem::remove(uevent(2));
    std::filesystem::create_symlink("/dev/zero", uevent(2));  // endless
    std::filesystem::remove(uevent(3));
    std::filesystem::create_directory(uevent(3));
    writeFile(uevent(4), "DRIVER=hid-generic\n" + good + "\nHID_NAME=" + std::string(5000, 'x') + "\n");  // past a page

    addNode(5, NodeKind::Fifo, 0x04D8, 0x003C);  // the bootloader, but its dev file is a FIFO
    std::filesystem::remove(sysPath(5) + "/dev");
    ASSERT_EQ(mkfifo((sysPath(5) + "/dev").c_str(), 0600), 0);
    addNode(6, NodeKind::Fifo, 0x04D8, 0x003C);  // the bootloader, all in order

    const LinkContext ctx = context();
    DeviceLink link;
    openLink(link, ctx);
    ASSERT_EQ(findDevice(link, ctx), 1);
    EXPECT_EQ(handleKey(link.readHandle), nodeKey(devPath(6)));
    closeLink(link, ctx);

    const PresenceReport report = presence();
    EXPECT_EQ(report.present, 2u) << "nodes 5 and 6: the others' uevents are not sysfs files";
    EXPECT_EQ(report.inaccessible, 1u);
    EXPECT_EQ(report.firstError, static_cast<std::uint32_t>(ENODEV));
    EXPECT_EQ(std::string(report.firstPath), devPath(5));
    close(holder);
    alarm(0);
}

// --- opening ------------------------------------------------------------------

// A host started with some of 0, 1 and 2 closed: the open's first
// descriptor would be a standard one. 0 reads as "no handle" to the link; 1
// or 2 would carry the host's own output into the device.
TEST_F(FakeHidrawTree, OpensCloseOnExecAndNeverAsAStandardDescriptor) {
    addNode(0, NodeKind::Fifo, 0x04D8, 0x003C);
    const std::u16string path = u16(devPath(0));
    const std::vector<std::vector<int>> cases = {{0}, {1}, {2}, {1, 2}, {0, 1, 2}};
    for (const std::vector<int>& closed : cases) {
        SCOPED_TRACE(::testing::PrintToString(closed));
        std::vector<int> saved;
        for (int fd : closed) saved.push_back(fcntl(fd, F_DUPFD_CLOEXEC, 100));
        for (int fd : closed) close(fd);
        OpenDevice device;
        const bool opened = backend().open(DeviceId{}, path.c_str(), device);
        const int fds[] = {hidraw::descriptorOf(device.write), hidraw::descriptorOf(device.read)};
        std::vector<int> taken;
        for (int std : closed)
            if (fcntl(std, F_GETFD) != -1) taken.push_back(std);
        bool cloexec = true;
        for (int fd : fds) cloexec = cloexec && fd >= 0 && (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
        if (opened) {
            backend().close(device.write);
            backend().close(device.read);
        }
        bool closedBoth = true;
        for (int fd : fds) closedBoth = closedBoth && fcntl(fd, F_GETFD) == -1;
        for (std::size_t i = 0; i < closed.size(); ++i) {
            dup2(saved[i], closed[i]);
            close(saved[i]);
        }

        ASSERT_TRUE(opened);
        EXPECT_GT(fds[0], 2);
        EXPECT_GT(fds[1], 2);
        EXPECT_NE(fds[0], fds[1]);
        EXPECT_TRUE(taken.empty()) << "a standard descriptor was left taken";
        EXPECT_TRUE(cloexec);
        EXPECT_TRUE(closedBoth);
    }
}

TEST_F(FakeHidrawTree, AFailedOpenGivesNoHandleAndCloseIgnoresNone) {
    addNode(0, NodeKind::Directory, 0x04D8, 0x003C);
    const std::size_t before = openDescriptors();
    for (const std::string& p : {devPath(0), devPath(7)}) {
        const std::u16string path = u16(p);
        OpenDevice device;
        EXPECT_FALSE(backend().open(DeviceId{}, path.c_str(), device)) << p;
        EXPECT_EQ(device.write, nullptr) << p;
        EXPECT_EQ(device.read, nullptr) << p;
    }
    backend().close(invalidHandle());
    backend().close(nullptr);
    EXPECT_EQ(openDescriptors(), before);
}

// Both descriptors or none: a device whose other open fails (the process
// out of descriptors) is never taken with one end missing.
TEST_F(FakeHidrawTree, ADeviceOpensWithBothDescriptorsOrNone) {
    addNode(0, NodeKind::Fifo, 0x04D8, 0x003C);
    struct Case {
        const char* name;
        std::vector<int> opens;  // the write end's open, then the read end's
    };
    for (const Case& c : {Case{"the write end fails", {EMFILE, 0}}, Case{"the read end fails", {0, EMFILE}},
                          Case{"both fail", {EMFILE, EMFILE}}}) {
        SCOPED_TRACE(c.name);
        const std::size_t before = openDescriptors();
        gFailingNode = devPath(0);
        gOpenErrors = c.opens;
        OpenDevice device;
        const bool opened = backend().open(DeviceId{}, nullptr, device);
        gFailingNode.clear();
        if (opened) {
            if (device.write != invalidHandle()) backend().close(device.write);
            if (device.read != invalidHandle()) backend().close(device.read);
        }
        EXPECT_FALSE(opened);
        EXPECT_EQ(device.write, nullptr);
        EXPECT_EQ(device.read, nullptr);
        EXPECT_TRUE(gOpenErrors.empty()) << "not both ends were opened";
        EXPECT_EQ(openDescriptors(), before);
    }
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
    std::uint8_t packet[kPacketBytes];
    for (std::uint32_t i = 0; i < kPacketBytes; ++i) packet[i] = static_cast<std::uint8_t>(0xA0 + i);
    ASSERT_NE(writeReport(link_, ctx_, packet), 0);

    std::uint8_t seen[kReportSize + 8] = {};
    ASSERT_EQ(read(device_, seen, sizeof seen), static_cast<ssize_t>(kReportSize));
    EXPECT_EQ(seen[0], 0x00);
    EXPECT_EQ(std::memcmp(seen + 1, packet, kPacketBytes), 0);
}

TEST_F(FoundLink, A64ByteInputReportArrivesBehindAZeroIdByte) {
    std::uint8_t sent[kPacketBytes];
    for (std::uint32_t i = 0; i < kPacketBytes; ++i) sent[i] = static_cast<std::uint8_t>(0xFF - i);
    sent[0] = 0x01;  // nothing may take the data's first byte for a report ID
    ASSERT_EQ(write(device_, sent, sizeof sent), static_cast<ssize_t>(kPacketBytes));

    std::uint8_t packet[kPacketBytes] = {};
    TransferOutcome outcome{};
    EXPECT_EQ(readReport(link_, ctx_, packet, 1000, &outcome), kReportSize);
    EXPECT_EQ(outcome, TransferOutcome::Done);
    EXPECT_EQ(std::memcmp(packet, sent, kPacketBytes), 0);
    EXPECT_TRUE(events.empty());
}

TEST_F(FoundLink, ASilentDeviceEndsInOneBoundedFailedRead) {
    std::uint8_t packet[kPacketBytes];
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

int gWriteOps;  // write calls the link made to the backend

class CountingWrites final : public ForwardingBackend {
public:
    using ForwardingBackend::ForwardingBackend;
    TransferResult write(OsHandle h, const std::uint8_t (&r)[kReportSize], std::uint32_t limitMs) const override {
        ++gWriteOps;
        return inner().write(h, r, limitMs);
    }
};
const CountingWrites gCountingBackend{gBackend};

std::vector<std::uint8_t> outputReport(const std::uint8_t (&packet)[kPacketBytes]) {
    std::vector<std::uint8_t> r{0x00};
    r.insert(r.end(), packet, packet + kPacketBytes);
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
    std::uint8_t packet[kPacketBytes] = {0x01, 0x02, 0x42, 0x20, 0x04};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteWatch watch;
        watch.node = nodeKey(devPath(0));
        watch.errors = c.errors;
        events.clear();
        gWriteOps = 0;
        LinkContext ctx = ctx_;
        ctx.backend = &gCountingBackend;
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
    ctx.backend = &gCountingBackend;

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
    std::uint8_t packet[kPacketBytes] = {0x01, 0x05, 0xA5, 0x50, 0x04};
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
    const std::uint8_t packet[kPacketBytes] = {0x01, 0x02, 0x42, 0x20, 0x04};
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

    const PresenceReport report = presence();
    EXPECT_EQ(report.present, 3u);
    EXPECT_EQ(report.inaccessible, 2u);
    EXPECT_EQ(report.firstError, static_cast<std::uint32_t>(EISDIR));
    EXPECT_EQ(std::string(report.firstPath), devPath(1));
}

TEST_F(FakeHidrawTree, DiagnosisNamesTheWholePathHoweverLong) {
    dev_ = root_ + "/" + std::string(200, 'd') + "/" + std::string(200, 'e') + "/dev";
    std::filesystem::create_directories(dev_);
    gRoots = hidraw::Roots{sys_.c_str(), dev_.c_str()};
    addNode(1, NodeKind::Directory, 0x04D8, 0x003C);
    const PresenceReport report = presence();
    EXPECT_EQ(report.inaccessible, 1u);
    EXPECT_EQ(std::string(report.firstPath), devPath(1));
    EXPECT_GT(std::string(report.firstPath).size(), 400u);
}

TEST_F(FakeHidrawTree, ThePortIsTheUsbDeviceAmongTheNodesAncestors) {
    // As sysfs has it: class/hidraw/hidrawN/device links to the HID device,
    // below the USB interface, below the USB device named by its port.
    const auto linkTo = [&](int n, const std::string& devices) {
        addNode(n, NodeKind::Fifo, 0x04D8, 0x003C);
        const std::string real = sys_ + "/devices/" + devices;
        std::filesystem::create_directories(real);
        std::filesystem::rename(sysPath(n) + "/device/uevent", real + "/uevent");
        std::filesystem::remove_all(sysPath(n) + "/device");
        std::filesystem::create_directory_symlink(real, sysPath(n) + "/device");
    };
    linkTo(1, "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/0003:04D8:003C.0001");
    linkTo(2, "pci0000:00/0000:00:14.0/usb3/3-1/3-1.4/3-1.4.2/3-1.4.2:1.0/0003:04D8:003C.0002");
    linkTo(3, "platform/i2c-1/i2c-FAKE0001:00/0018:04D8:003C.0003");  // on no USB port
    addNode(4, NodeKind::Fifo, 0x04D8, 0x003C);  // a plain folder, no link

    const auto port = [&](const std::string& path, std::uint32_t size = 64) {
        char out[64];
        const std::uint32_t n = hidraw::describePort(gRoots, u16(path).c_str(), out, size);
        return n == 0 ? std::string("(none)") : std::string(out, n);
    };
    EXPECT_EQ(port(devPath(1)), "1-2");
    EXPECT_EQ(port(devPath(2)), "3-1.4.2");
    EXPECT_EQ(port(devPath(3)), "(none)");
    EXPECT_EQ(port(devPath(4)), "(none)");
    EXPECT_EQ(port(devPath(1), 3), "(none)") << "\"1-2\" and its NUL need 4 bytes";
    EXPECT_EQ(port(devPath(1), 4), "1-2");
    EXPECT_EQ(port(root_ + "/elsewhere/hidraw1"), "(none)");
    EXPECT_EQ(port(devPath(9)), "(none)") << "no such node";

    // The search lists each device with its port.
    std::vector<ListedDevice> found(8);
    const DeviceSearch search = searchDevices(context(), found.data(), 8);
    ASSERT_EQ(search.listed, 4u);
    EXPECT_EQ(found[0].port, "1-2");
    EXPECT_EQ(found[1].port, "3-1.4.2");
    EXPECT_EQ(found[2].port, "");
}

TEST(HidrawParsers, ThePortInASysfsPathIsItsLastUsbDeviceFolder) {
    struct Case {
        const char* path;
        const char* port;
    };
    for (const Case& c : {
             Case{"/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/0003:04D8:003C.0001/hidraw/hidraw0", "1-2"},
             Case{"/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2.3/1-2.3:1.0/0003:04D8:003C.0001", "1-2.3"},
             Case{"3-1.4.2", "3-1.4.2"},
             Case{"/sys/devices/platform/i2c-1/i2c-FAKE0001:00/0018:04D8:003C.0003", ""},
             Case{"/sys/devices/pci0000:00/0000:00:14.0/usb1", ""},
             Case{"", ""},
         })
        EXPECT_EQ(hidraw::usbPortInPath(c.path), c.port) << c.path;
}

TEST(HidrawParsers, UsbPortNamesAreBusDashPortAndHubPorts) {
    for (const char* good : {"1-2", "3-1.4.2", "12-10.1"}) EXPECT_TRUE(hidraw::isUsbPortName(good)) << good;
    for (const char* bad : {"usb1", "1-2:1.0", "1-", "-2", "1-2.", "1.2", "1--2", "1-2.x", "", "0003:04D8:003C.0001"})
        EXPECT_FALSE(hidraw::isUsbPortName(bad)) << bad;
}

TEST_F(FakeHidrawTree, DiagnosisSaysItCannotTellWithoutTheHidrawClass) {
    std::filesystem::remove_all(sys_ + "/class");
    const PresenceReport report = presence(0);
    EXPECT_EQ(report.present, 0u);
}

// --- ports ------------------------------------------------------------------

// A device on a USB port is listed under bus/usb/devices by the port's
// name, whatever it is (a bootloader, or the application it started).
TEST_F(FakeHidrawTree, WhetherAnythingIsPluggedIntoAPort) {
    namespace fs = std::filesystem;
    const std::string usb = sys_ + "/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2.3";
    fs::create_directories(usb);
    fs::create_directories(sys_ + "/bus/usb/devices");
    fs::create_directory_symlink(fs::relative(usb, sys_ + "/bus/usb/devices"), sys_ + "/bus/usb/devices/1-2.3");

    EXPECT_EQ(backend().portOccupied("1-2.3"), 1);
    EXPECT_EQ(backend().portOccupied("1-2.4"), 0);  // nothing plugged in there
    EXPECT_EQ(backend().portOccupied("../1-2.3"), -1);
    EXPECT_EQ(backend().portOccupied("1-2.3/power"), -1);
    EXPECT_EQ(backend().portOccupied(""), -1);
}

// --- what the kernel writes, read exactly ----------------------------------

TEST(HidrawParsers, NodeNamesAreHidrawAndADecimalMinor) {
    struct Case {
        std::string name;
        bool ok;
        std::uint32_t number;
    };
    const Case cases[] = {
        {"hidraw0", true, 0},
        {"hidraw9", true, 9},
        {"hidraw10", true, 10},
        {"hidraw1048575", true, 1048575},  // the largest minor
        {"hidraw", false, 0},
        {"hidraw00", false, 0},
        {"hidraw01", false, 0},
        {"hidraw007", false, 0},
        {"hidraw1048576", false, 0},
        {"hidraw4294967296", false, 0},  // 2^32: no wrap to 0
        {"hidraw99999999999999999999", false, 0},
        {"hidraw-1", false, 0},
        {"hidraw+1", false, 0},
        {"hidraw 1", false, 0},
        {"hidraw1 ", false, 0},
        {"hidraw1x", false, 0},
        {"hidrawX", false, 0},
        {"HIDRAW1", false, 0},
        {"xhidraw1", false, 0},
        {"hidraw\xd9\xa3", false, 0},  // a digit, but not an ASCII one
        {std::string("hidraw1\0", 8), false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        std::uint32_t number = 12345;
        EXPECT_EQ(hidraw::parseNodeName(c.name, &number), c.ok) << c.name;
        EXPECT_EQ(number, c.ok ? c.number : 12345u) << c.name;
    }
}

TEST(HidrawParsers, DevNumbersAreMajorColonMinorAndANewline) {
    struct Case {
        std::string text;
        bool ok;
        std::uint32_t major, minor;
    };
    const Case cases[] = {
        {"241:0\n", true, 241, 0},
        {"0:0\n", true, 0, 0},
        {"4095:1048575\n", true, 4095, 1048575},
        {"241:0", false, 0, 0},
        {"241:0\n\n", false, 0, 0},
        {"241:0\r\n", false, 0, 0},
        {"241:00\n", false, 0, 0},
        {"0241:0\n", false, 0, 0},
        {"4096:0\n", false, 0, 0},
        {"1:1048576\n", false, 0, 0},
        {"1:99999999999999999999\n", false, 0, 0},
        {" 241:0\n", false, 0, 0},
        {"241 :0\n", false, 0, 0},
        {"241:-1\n", false, 0, 0},
        {"+241:0\n", false, 0, 0},
        {"241:0x1\n", false, 0, 0},
        {":0\n", false, 0, 0},
        {"241:\n", false, 0, 0},
        {"241\n", false, 0, 0},
        {std::string("241:0\n\0", 7), false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case& c : cases) {
        std::uint32_t major = 7, minor = 7;
        EXPECT_EQ(hidraw::parseDevNumber(c.text, &major, &minor), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(major, c.major) << c.text;
            EXPECT_EQ(minor, c.minor) << c.text;
        }
    }
}

TEST(HidrawParsers, UeventHidIdIsExactlyTheKernelsOneLine) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        hidraw::HidId id;
    };
    const std::string before = "DRIVER=hid-generic\n";
    const std::string after = "HID_NAME=Vellix bootloader\nHID_PHYS=usb-0000:00:14.0-2/input0\n";
    const Case cases[] = {
        {"among other lines", before + "HID_ID=0003:000004D8:0000003C\n" + after, true, {3, 0x04D8, 0x003C}},
        {"the only line, no newline", "HID_ID=0003:000004D8:0000003C", true, {3, 0x04D8, 0x003C}},
        {"every digit", "HID_ID=0005:0000FFFF:FEDCBA98\n", true, {5, 0xFFFF, 0xFEDCBA98}},
        {"a key that only ends in HID_ID", "XHID_ID=zz\nHID_ID=0003:000004D8:0000003C\n", true, {3, 0x04D8, 0x003C}},
        {"none", before + after, false, {}},
        {"empty", "", false, {}},
        {"lower case", "HID_ID=0003:000004d8:0000003c\n", false, {}},
        {"bus of 3 digits", "HID_ID=003:000004D8:0000003C\n", false, {}},
        {"bus of 5 digits", "HID_ID=00003:000004D8:0000003C\n", false, {}},
        {"vendor of 9 digits", "HID_ID=0003:0000004D8:0000003C\n", false, {}},
        {"product of 7 digits", "HID_ID=0003:000004D8:000003C\n", false, {}},
        {"cut short", "HID_ID=0003:000004D8\n", false, {}},
        {"junk behind", "HID_ID=0003:000004D8:0000003Cjunk\n", false, {}},
        {"a space behind", "HID_ID=0003:000004D8:0000003C \n", false, {}},
        {"CR LF", "HID_ID=0003:000004D8:0000003C\r\n", false, {}},
        {"0x", "HID_ID=0x03:000004D8:0000003C\n", false, {}},
        {"a sign", "HID_ID=+003:000004D8:0000003C\n", false, {}},
        {"a space in front", "HID_ID= 0003:000004D8:0000003C\n", false, {}},
        {"other separators", "HID_ID=0003-000004D8-0000003C\n", false, {}},
        {"a NUL inside", std::string("HID_ID=0003:0000\0" "4D8:0000003C\n", 30), false, {}},
        {"twice", "HID_ID=0003:000004D8:0000003C\nHID_ID=0003:000004D8:0000003C\n", false, {}},
        {"a bad one, then a good one", "HID_ID=3:4D8:3C\nHID_ID=0003:000004D8:0000003C\n", false, {}},
    };
    for (const Case& c : cases) {
        hidraw::HidId id{1, 2, 3};
        EXPECT_EQ(hidraw::parseUeventHidId(c.text, &id), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(id.bus, c.id.bus) << c.name;
            EXPECT_EQ(id.vendor, c.id.vendor) << c.name;
            EXPECT_EQ(id.product, c.id.product) << c.name;
        }
    }
}

}  // namespace
