// The flasher, started with standard streams closed, over a fake hidraw tree
// whose node is a pseudo terminal in raw mode: what the flasher writes to the
// node comes out of the terminal's other side, where this test serves the
// strict simulated bootloader report by report. Had the node become the
// flasher's stdout or stderr, its progress lines would arrive there too, and
// the device would see them as malformed reports.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "cli/flasher.h"
#include "cli/process.h"
#include "device/linux/hidraw.h"
#include "flash/hex_file.h"
#include "sim/bootloader.h"
#include "sim/world.h"
#include "tests/linux/fake_hidraw_ioctl.h"

namespace {

using namespace vellix;

hidraw::Roots gRoots{"", ""};
std::string gSys, gDev;  // what gRoots points to

constexpr std::size_t kReport = 65;  // report ID 0, then the 64-byte packet

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool isDevNull(int fd) {
    struct stat a {}, b {};
    return fstat(fd, &a) == 0 && stat("/dev/null", &b) == 0 && S_ISCHR(a.st_mode) && a.st_rdev == b.st_rdev;
}

class ClosedStreams : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "vellix-streams-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        gSys = root_ + "/sys";
        gDev = root_ + "/dev";
        const std::string &sys = gSys, &dev = gDev;
        std::filesystem::create_directories(sys + "/class/hidraw/hidraw0/device");
        std::filesystem::create_directories(dev);
        gRoots = hidraw::Roots{gSys.c_str(), gDev.c_str()};

        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        const std::string terminal = ptsname(master_);
        // Held open here, so that the terminal stays up between the flasher's opens.
        slave_ = open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(slave_, 0);
        termios raw{};
        ASSERT_EQ(tcgetattr(slave_, &raw), 0);
        cfmakeraw(&raw);
        raw.c_cc[VMIN] = 64;  // a read, and poll, wait for a whole reply
        raw.c_cc[VTIME] = 0;
        ASSERT_EQ(tcsetattr(slave_, TCSANOW, &raw), 0);

        const std::string node = dev + "/hidraw0";
        std::filesystem::create_symlink(terminal, node);
        struct stat st {};
        ASSERT_EQ(stat(node.c_str(), &st), 0);
        std::ofstream(sys + "/class/hidraw/hidraw0/device/uevent") << "DRIVER=hid-generic\nHID_ID=0003:000004D8:0000003C\n";
        std::ofstream(sys + "/class/hidraw/hidraw0/dev") << major(st.st_rdev) << ":" << minor(st.st_rdev) << "\n";
        vellix::testing::identities()[{st.st_dev, st.st_ino}] = vellix::testing::FakeIdentity{0x04D8, 0x003C, false};
    }

    void TearDown() override {
        if (master_ >= 0) close(master_);
        if (slave_ >= 0) close(slave_);
        vellix::testing::identities().clear();
        std::filesystem::remove_all(root_);
    }

    // Runs the flasher in a child with `closed` descriptors closed, serving
    // the bootloader on the terminal's other side until it exits.
    int flashWithClosed(const std::vector<int>& closed, const std::string& file) {
        const pid_t child = fork();
        if (child == 0) {
            for (int fd : closed) close(fd);
            cli::keepStandardDescriptors();
            for (int fd = 0; fd <= 2; ++fd)
                if (!isDevNull(fd) && std::find(closed.begin(), closed.end(), fd) != closed.end()) _exit(100);
            const char* argv[] = {"vellix", "flash", file.c_str(), nullptr};
            cli::FlasherHooks hooks;
            static const LinuxBackend backend{gRoots};
            hooks.platform = &backend;
            _exit(cli::runFlasher(3, argv, hooks));
        }
        sim::world().reset();
        boot_ = std::make_shared<sim::Bootloader>();
        sim::world().attachBootloader(boot_);
        const OsHandle handle = sim::world().createFile(u"\\\\?\\hid#vid_04d8&pid_003c#1");

        int status = 0;
        std::vector<std::uint8_t> pending;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                ADD_FAILURE() << "the flasher did not finish";
                break;
            }
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            std::uint8_t chunk[4096];
            const ssize_t n = read(master_, chunk, sizeof chunk);
            if (n <= 0) continue;
            received_.insert(received_.end(), chunk, chunk + n);
            pending.insert(pending.end(), chunk, chunk + n);
            while (pending.size() >= kReport) {
                sim::world().writeFile(handle, pending.data(), kReport, 1000);
                pending.erase(pending.begin(), pending.begin() + kReport);
                std::uint8_t reply[kReport];
                if (sim::world().readFile(handle, reply, kReport, 1000).status == TransferStatus::Done) {
                    EXPECT_EQ(write(master_, reply + 1, kReport - 1), static_cast<ssize_t>(kReport - 1));
                }
            }
        }
        sim::world().closeHandle(handle);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string root_;
    int master_ = -1, slave_ = -1;
    std::shared_ptr<sim::Bootloader> boot_;
    std::vector<std::uint8_t> received_;
};

TEST_F(ClosedStreams, TheDeviceReceivesOnlyFramesAndHoldsTheImage) {
    const flash::ParseResult sample = flash::parseHexFile(readAll(VELLIX_SAMPLE_HEX), nullptr);
    ASSERT_TRUE(sample.ok());
    for (const std::vector<int>& closed : std::vector<std::vector<int>>{{1, 2}, {0, 1, 2}, {1}}) {
        SCOPED_TRACE(::testing::PrintToString(closed));
        received_.clear();
        EXPECT_EQ(flashWithClosed(closed, VELLIX_SAMPLE_HEX), 0);

        // Whole reports only, each a frame the device took: the erase, every
        // record, the version.
        EXPECT_EQ(received_.size() % kReport, 0u) << "bytes that are no report reached the device";
        for (std::size_t at = 0; at + kReport <= received_.size(); at += kReport) {
            ASSERT_EQ(received_[at], 0x00) << "report at byte " << at;
            ASSERT_EQ(received_[at + 1], 0x01) << "report at byte " << at << " is no frame";
        }
        const auto& state = boot_->state();
        EXPECT_TRUE(state.violations.empty()) << state.violations.front().detail;
        EXPECT_EQ(state.log.size(), received_.size() / kReport);
        EXPECT_EQ(state.log.size(), sample.file.records.size() + 2);
        for (const auto& entry : state.log) EXPECT_TRUE(entry.accepted) << entry.reason;
        for (const flash::ImageRun& run : sample.file.image)
            EXPECT_EQ(boot_->read(run.address, run.bytes.size()), run.bytes) << "at " << run.address;
    }
}

}  // namespace
