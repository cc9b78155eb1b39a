// The hidraw backend over a fake tree: sysfs and /dev in a temporary folder,
// FIFOs standing in for hidraw nodes, their HIDIOCGRAWINFO answered by
// tests/linux/fake_hidraw_ioctl.h.
#include <dirent.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "device/device_link.h"
#include "device/platform_linux.h"
#include "tests/linux/fake_hidraw_ioctl.h"
#include "tests/linux/open_descriptors.h"

namespace {

using namespace vellix;

// The roots the fake tree's backend instance is bound to; filled per test.
hidraw::Roots gRoots{"", ""};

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
        const OsHandle handle = ops().createFile(path.c_str());
        const int fd = hidraw::descriptorOf(handle);
        std::vector<int> taken;
        for (int std : closed)
            if (fcntl(std, F_GETFD) != -1) taken.push_back(std);
        const bool cloexec = fd >= 0 && (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
        const int closedHandle = ops().closeHandle(handle);
        for (std::size_t i = 0; i < closed.size(); ++i) {
            dup2(saved[i], closed[i]);
            close(saved[i]);
        }

        ASSERT_NE(handle, invalidHandle());
        EXPECT_GT(fd, 2);
        EXPECT_TRUE(taken.empty()) << "a standard descriptor was left taken";
        EXPECT_TRUE(cloexec);
        EXPECT_EQ(closedHandle, 1);
    }
}

TEST_F(FakeHidrawTree, AFailedOpenGivesTheInvalidHandleWhichCloseIgnores) {
    addNode(0, NodeKind::Directory, 0x04D8, 0x003C);
    for (const std::string& p : {devPath(0), devPath(7)}) {
        const std::u16string path = u16(p);
        EXPECT_EQ(ops().createFile(path.c_str()), invalidHandle()) << p;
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
