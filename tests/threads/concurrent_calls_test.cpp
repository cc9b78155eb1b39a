// Eight threads at once, 2,000 calls each, into the simulated library and
// into libvellix.so's code over a fake hidraw tree. Both run in the sanitizer
// build and, with nothing else, in the ThreadSanitizer build (build/tsan),
// where any data race fails the test.
//
// Each library is loaded with dlopen, so that the two sets of exports do not
// meet in one symbol table. As in tests/linux, this program answers
// HIDIOCGRAWINFO for the fake tree's nodes itself.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/linux/open_descriptors.h"
#include "vellix/vellix_sim.h"

namespace {

// What "the kernel" answers HIDIOCGRAWINFO with, per node (device, inode).
// Filled before any thread starts, only read afterwards.
std::map<std::pair<dev_t, ino_t>, std::pair<std::uint16_t, std::uint16_t>>& identities() {
    static std::map<std::pair<dev_t, ino_t>, std::pair<std::uint16_t, std::uint16_t>> table;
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
            auto* info = static_cast<hidraw_devinfo*>(arg);
            info->bustype = 3;
            info->vendor = static_cast<__s16>(it->second.first);
            info->product = static_cast<__s16>(it->second.second);
            return 0;
        }
    }
    using RealIoctl = int (*)(int, unsigned long, ...);
    static const auto real = reinterpret_cast<RealIoctl>(dlsym(RTLD_NEXT, "ioctl"));
    return real(fd, request, arg);
}

namespace {

constexpr int kThreads = 8;
constexpr int kCallsPerThread = 2'000;

void* load(const char* path) {
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) ADD_FAILURE() << dlerror();
    return library;
}

template <class F>
F symbol(void* library, const char* name) {
    void* address = library ? dlsym(library, name) : nullptr;
    if (address == nullptr) ADD_FAILURE() << "no " << name;
    return reinterpret_cast<F>(address);
}

// The five exports of one loaded library.
struct Exports {
    explicit Exports(void* lib)
        : connected(symbol<vellix_bool (*)()>(lib, "DLL_IsDeviceConnected")),
          erase(symbol<vellix_bool (*)()>(lib, "DLL_EraseFlash")),
          record(symbol<vellix_bool (*)(const char*)>(lib, "DLL_FlashHexRecord")),
          jump(symbol<void (*)()>(lib, "DLL_JumpToApplication")),
          version(symbol<void (*)(unsigned char*)>(lib, "DLL_GetBootloaderVersion")) {}
    vellix_bool (*connected)();
    vellix_bool (*erase)();
    vellix_bool (*record)(const char*);
    void (*jump)();
    void (*version)(unsigned char*);
};

// The control calls of the simulated library.
struct Control {
    explicit Control(void* lib)
        : reset(symbol<void (*)()>(lib, "vellix_sim_reset")),
          attach(symbol<int (*)()>(lib, "vellix_sim_attach")),
          detach(symbol<void (*)()>(lib, "vellix_sim_detach")),
          present(symbol<int (*)()>(lib, "vellix_sim_present")),
          setMap(symbol<int (*)(unsigned, unsigned)>(lib, "vellix_sim_set_memory_map")),
          setVersion(symbol<int (*)(const unsigned char*, int)>(lib, "vellix_sim_set_version")),
          inject(symbol<int (*)(int, unsigned)>(lib, "vellix_sim_inject_fault")),
          readFlash(symbol<unsigned (*)(unsigned, unsigned char*, unsigned)>(lib, "vellix_sim_read_flash")),
          violations(symbol<int (*)()>(lib, "vellix_sim_violation_count")),
          violationText(symbol<int (*)(int, char*, int)>(lib, "vellix_sim_violation_text")),
          commands(symbol<int (*)()>(lib, "vellix_sim_command_count")),
          accepted(symbol<int (*)()>(lib, "vellix_sim_accepted_count")),
          jumped(symbol<int (*)()>(lib, "vellix_sim_jumped")),
          openHandles(symbol<unsigned (*)()>(lib, "vellix_sim_open_handles")) {}
    void (*reset)();
    int (*attach)();
    void (*detach)();
    int (*present)();
    int (*setMap)(unsigned, unsigned);
    int (*setVersion)(const unsigned char*, int);
    int (*inject)(int, unsigned);
    unsigned (*readFlash)(unsigned, unsigned char*, unsigned);
    int (*violations)();
    int (*violationText)(int, char*, int);
    int (*commands)();
    int (*accepted)();
    int (*jumped)();
    unsigned (*openHandles)();
};

// What one thread saw go wrong; the first few, for the message.
struct Tally {
    int faults = 0;
    std::string first;
    long commandsSent = 0;  // reports that reached the device
    long readsMade = 0;     // exchanges that read a reply

    void expect(bool ok, int thread, int call, const char* what) {
        if (ok) return;
        if (faults++ < 3) first += "thread " + std::to_string(thread) + " call " + std::to_string(call) + ": " + what + "\n";
    }
};

// Starts kThreads threads together and waits for them.
template <class Body>
std::vector<Tally> runThreads(Body body) {
    std::vector<Tally> tallies(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int k = 0; k < kCallsPerThread; ++k) body(t, k, tallies[static_cast<std::size_t>(t)]);
        });
    for (auto& thread : threads) thread.join();
    return tallies;
}

void expectClean(const std::vector<Tally>& tallies) {
    for (const Tally& t : tallies) EXPECT_EQ(t.faults, 0) << t.first;
}

// Standard output into a file for a while: the libraries print their
// failure messages there.
class CapturedStdout {
public:
    explicit CapturedStdout(std::string path) : path_(std::move(path)) {
        std::fflush(stdout);
        saved_ = dup(1);
        const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, 1);
        close(fd);
    }
    // Every line written meanwhile.
    std::vector<std::string> finish() {
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        std::ifstream in(path_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        std::filesystem::remove(path_);
        return lines;
    }

private:
    std::string path_;
    int saved_ = -1;
};

std::string tempFolder() {
    std::string pattern = ::testing::TempDir() + "vellix-threads-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << errno;
    return pattern;
}

// ":04AAAA00dddddddd<checksum>" for four bytes at address.
std::string dataRecord(std::uint16_t address, const std::array<std::uint8_t, 4>& data) {
    unsigned sum = 4 + (address >> 8) + (address & 0xFF);
    char text[32];
    int n = std::snprintf(text, sizeof text, ":04%04X00", address);
    for (std::uint8_t b : data) {
        n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "%02X", b);
        sum += b;
    }
    std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    return text;
}

// --- the simulated library ------------------------------------------------------

// Every call runs under the library's lock, so each one's result is exactly
// what it would be from a single thread, no handle is ever seen open between
// calls, and the counts add up across the command log's limit.
TEST(ThreadsOverTheSimulatedLibrary, EveryCallRunsAsIfItWereAlone) {
    void* lib = load(VELLIX_SIM_LIBRARY);
    ASSERT_NE(lib, nullptr);
    const Exports dll(lib);
    const Control sim(lib);
    sim.reset();
    CapturedStdout out(::testing::TempDir() + "vellix-threads-sim-stdout");

    const auto tallies = runThreads([&](int t, int k, Tally& tally) {
        // Each thread programs four bytes of its own; rewriting them clears no
        // further bits, so another thread's records never clash with them.
        const auto address = static_cast<std::uint16_t>(0x100 * t);
        const std::array<std::uint8_t, 4> data{static_cast<std::uint8_t>(t), 0x5A, 0xA5, static_cast<std::uint8_t>(~t)};
        const std::string record = dataRecord(address, data);
        static thread_local int lastCount = 0;
        if (k == 0) lastCount = 0;
        switch (k % 8) {
            case 0:
                tally.expect(dll.erase() == 1, t, k, "erase not acknowledged");
                ++tally.commandsSent;
                break;
            case 1:
            case 2:
            case 3:
                tally.expect(dll.record(record.c_str()) == 1, t, k, "record not acknowledged");
                ++tally.commandsSent;
                break;
            case 4:
            case 5: {
                unsigned char v[3] = {9, 9, 9};
                dll.version(v);
                tally.expect(v[0] == 1 && v[1] == 2 && v[2] == 0, t, k, "wrong version bytes");
                ++tally.commandsSent;
                break;
            }
            case 6:
                if (k % 3 == 0) {
                    tally.expect(dll.connected() == 1, t, k, "device not found");
                } else if (k % 3 == 1) {
                    unsigned char got[4] = {};
                    tally.expect(sim.readFlash(address, got, 4) == 4, t, k, "flash not readable");
                    const bool erased = std::all_of(got, got + 4, [](unsigned char b) { return b == 0xFF; });
                    tally.expect(erased || std::equal(got, got + 4, data.begin()), t, k, "flash holds neither");
                } else {
                    tally.expect(sim.openHandles() == 0, t, k, "a handle open between calls");
                    tally.expect(sim.violations() == 0, t, k, "a protocol violation");
                }
                break;
            case 7: {
                const int count = sim.commands();
                tally.expect(count >= lastCount, t, k, "the command count went back");
                lastCount = count;
                break;
            }
        }
    });
    out.finish();
    expectClean(tallies);

    long sent = 0;
    for (const Tally& t : tallies) sent += t.commandsSent;
    EXPECT_GT(sent, 10'000) << "past the device's command log limit";
    EXPECT_EQ(sim.commands(), sent);
    EXPECT_EQ(sim.accepted(), sent);
    EXPECT_EQ(sim.openHandles(), 0u);
    EXPECT_EQ(sim.violations(), 0);
}

// Every call of the library mixed, control calls that replace or unplug the
// device among them: results are unpredictable, but nothing may crash or
// race, and no handle is ever open between two calls.
TEST(ThreadsOverTheSimulatedLibrary, ControlCallsAmongTheExportsKeepItWhole) {
    void* lib = load(VELLIX_SIM_LIBRARY);
    ASSERT_NE(lib, nullptr);
    const Exports dll(lib);
    const Control sim(lib);
    sim.reset();
    CapturedStdout out(::testing::TempDir() + "vellix-threads-mix-stdout");

    const auto tallies = runThreads([&](int t, int k, Tally& tally) {
        const unsigned step = static_cast<unsigned>(t * kCallsPerThread + k) * 2654435761u;
        const unsigned pick = (step >> 8) % 20;
        unsigned char bytes[8] = {};
        char text[64];
        switch (pick) {
            case 0: tally.expect(dll.erase() <= 1, t, k, "erase not a bool"); break;
            case 1: tally.expect(dll.record(":0400000001020304F2") <= 1, t, k, "record not a bool"); break;
            case 2: tally.expect(dll.record(":0400100001020304E3") <= 1, t, k, "record not a bool"); break;
            case 3: dll.version(bytes); break;
            case 4: tally.expect(dll.connected() <= 1, t, k, "presence not a bool"); break;
            case 5: dll.jump(); break;
            case 6: sim.attach(); break;
            case 7: sim.detach(); break;
            case 8:
                if (k % 50 == 0) sim.reset();
                break;
            case 9: {
                const unsigned char version[3] = {static_cast<unsigned char>(t), 7, 1};
                tally.expect(sim.setVersion(version, 2 + (k & 1)) == 1, t, k, "version refused");
                break;
            }
            case 10: tally.expect(sim.setMap(0x1000u * static_cast<unsigned>(t), 0x2000) == 1, t, k, "map refused"); break;
            case 11: sim.inject(VELLIX_SIM_SILENT, k & 1); break;
            case 12: sim.inject(VELLIX_SIM_DROP_REPLIES, 1); break;
            case 13: sim.inject(VELLIX_SIM_WRITE_FAILURES, static_cast<unsigned>(k % 60)); break;
            case 14: sim.inject(VELLIX_SIM_READ_FAILURES, 1); break;
            case 15: sim.inject(VELLIX_SIM_OPEN_FAILURES, k & 1); break;
            case 16: sim.inject(VELLIX_SIM_NO_HID, (k & 7) == 0); break;
            case 17: sim.readFlash(0, bytes, sizeof bytes); break;
            case 18: sim.violationText(0, text, sizeof text); break;
            case 19:
                sim.commands();
                sim.accepted();
                sim.jumped();
                sim.present();
                break;
        }
        tally.expect(sim.openHandles() == 0, t, k, "a handle open between calls");
    });
    out.finish();
    expectClean(tallies);
    sim.reset();
    EXPECT_EQ(dll.connected(), 1);
}

// --- libvellix.so's code over a fake hidraw tree ----------------------------------

// A node that writes succeed on and whose reads end at once (/dev/null), so
// that every call runs its whole path without waiting: list, open, identify,
// write, read, close. Calls share nothing: each gets its own result, every
// message comes out as one whole line, and no descriptor is left behind.
TEST(ThreadsOverTheHidrawBackend, CallsShareNothingAndEachMessageStaysWhole) {
    const std::string root = tempFolder();
    const auto node = [&](int n, const std::string& target, std::uint16_t vendor, std::uint16_t product) {
        const std::string sys = root + "/sys/class/hidraw/hidraw" + std::to_string(n);
        const std::string dev = root + "/dev/hidraw" + std::to_string(n);
        std::filesystem::create_directories(sys + "/device");
        std::filesystem::create_directories(root + "/dev");
        char uevent[64];
        std::snprintf(uevent, sizeof uevent, "HID_ID=0003:%08X:%08X", vendor, product);
        std::ofstream(sys + "/device/uevent") << "DRIVER=hid-generic\n" << uevent << "\nHID_NAME=fake\n";
        if (target.empty())
            ASSERT_EQ(mkfifo(dev.c_str(), 0600), 0);
        else
            std::filesystem::create_symlink(target, dev);
        struct stat st {};
        ASSERT_EQ(stat(dev.c_str(), &st), 0);
        // The kernel's account of the node, as the node itself has it.
        std::ofstream(sys + "/dev") << major(st.st_rdev) << ":" << minor(st.st_rdev) << "\n";
        identities()[{st.st_dev, st.st_ino}] = {vendor, product};
    };
    node(0, "", 0x04D8, 0x0001);          // a FIFO of another product: opened, identified, passed over
    node(1, "/dev/null", 0x04D8, 0x003C);  // the bootloader
    ASSERT_EQ(setenv("VELLIX_FAKE_TREE", root.c_str(), 1), 0);

    void* lib = load(VELLIX_FAKE_TREE_LIBRARY);
    ASSERT_NE(lib, nullptr);
    const Exports dll(lib);
    ASSERT_EQ(dll.connected(), 1) << "the fake tree's bootloader is found";

    const std::size_t descriptors = vellix::testing::openDescriptors();
    CapturedStdout out(root + "/stdout");
    const auto tallies = runThreads([&](int t, int k, Tally& tally) {
        switch (k % 5) {
            case 0: tally.expect(dll.connected() == 1, t, k, "device not found"); break;
            case 1:
                tally.expect(dll.erase() == 0, t, k, "erase acknowledged by no reply");
                ++tally.readsMade;
                break;
            case 2:
                tally.expect(dll.record(":0400000001020304F2") == 0, t, k, "record acknowledged by no reply");
                ++tally.readsMade;
                break;
            case 3: {
                unsigned char v[3] = {9, 9, 9};
                dll.version(v);
                tally.expect(v[0] == 0 && v[1] == 0 && v[2] == 0, t, k, "version bytes from no reply");
                ++tally.readsMade;
                break;
            }
            case 4: dll.jump(); break;
        }
    });
    const std::vector<std::string> lines = out.finish();
    expectClean(tallies);

    long reads = 0;
    for (const Tally& t : tallies) reads += t.readsMade;
    EXPECT_EQ(static_cast<long>(lines.size()), reads) << "one message per failed read";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "USB read failed"), static_cast<long>(lines.size()))
        << "every message a whole line of its own";
    EXPECT_EQ(vellix::testing::openDescriptors(), descriptors) << "a descriptor was left open";

    identities().clear();
    unsetenv("VELLIX_FAKE_TREE");
    std::filesystem::remove_all(root);
}

}  // namespace
