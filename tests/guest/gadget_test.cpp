// The hosts over a real USB device: run inside the QEMU guest (run-guest.sh),
// where the simulated bootloader is a configfs HID gadget on dummy_hcd,
// enumerated by usbhid. Every report goes through hidraw, usbhid's interrupt
// endpoints, the host and device controllers and the kernel's HID function.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/flasher.h"
#include "sim/bootloader.h"
#include "tests/guest/command_cases.h"
#include "tests/guest/gadget_bootloader.h"
#include "tests/linux/open_descriptors.h"
#include "vellix/vellix.h"
#include "vellix/vellix_flash.h"

namespace {

using vellix::guest::expectEachCommandCase;
using vellix::guest::padded;
using vellix::guest::GadgetApplication;
using vellix::guest::GadgetBootloader;
using vellix::guest::commandCases;
using vellix::guest::GadgetFaults;
using vellix::testing::openDescriptors;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

std::string dataPath(const char* name) {
    const char* dir = std::getenv("VELLIX_GUEST_DATA");
    return std::string(dir ? dir : VELLIX_TEST_DATA) + "/" + name;
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// examples/sample.hex and objcopy's image of it (gap-filled with 0xFF, from
// its lowest address, 0xF000): the oracle for what the device must hold.
constexpr std::uint32_t kSampleBase = 0xF000;
const std::string& sampleHex() {
    static const std::string path = dataPath("sample.hex");
    return path;
}
const Bytes& sampleImage() {
    static const Bytes image = readFile(dataPath("sample.objcopy.bin"));
    return image;
}

// The whole flash map: objcopy's image at its base, blank everywhere else.
void expectHoldsSample(GadgetBootloader& device) {
    const Bytes& image = sampleImage();
    ASSERT_GT(image.size(), 0u);
    const auto& state = device.state();
    Bytes expected(state.flash.size(), 0xFF);
    std::copy(image.begin(), image.end(), expected.begin() + (kSampleBase - state.flashBase));
    EXPECT_TRUE(device.flash(state.flashBase, state.flash.size()) == expected)
        << "the device's flash differs from objcopy's image of the sample";
    EXPECT_TRUE(state.violations.empty());
}

struct FlasherRun {
    int code = -1;
    nlohmann::json report;
    std::string err;
    double seconds = 0;
};

// `vellix --json ARGS...` over hidraw, the front end called as a function.
FlasherRun runFlasher(std::vector<std::string> args) {
    args.insert(args.begin(), {"vellix", "--json"});
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    char* outText = nullptr;
    char* errText = nullptr;
    std::size_t outSize = 0, errSize = 0;
    std::FILE* out = open_memstream(&outText, &outSize);
    std::FILE* err = open_memstream(&errText, &errSize);
    vellix::cli::FlasherHooks hooks;
    hooks.out = out;
    hooks.err = err;
    FlasherRun run;
    const auto start = Clock::now();
    run.code = vellix::cli::runFlasher(static_cast<int>(args.size()), argv.data(), hooks);
    run.seconds = secondsSince(start);
    std::fclose(out);
    std::fclose(err);
    run.report = nlohmann::json::parse(std::string(outText, outSize), nullptr, false);
    run.err.assign(errText, errSize);
    std::free(outText);
    std::free(errText);
    std::string shown;
    for (const std::string& a : args) shown += " " + a;
    std::printf("$%s -> exit %d in %.2f s\n%s", shown.c_str(), run.code, run.seconds, run.err.c_str());
    return run;
}

TEST(GadgetDevice, IsAUsbDeviceOnAPortAndLeavesNothingBehind) {
    std::string folder;
    {
        GadgetBootloader device;
        folder = device.configfsFolder();
        std::printf("gadget on %s, USB port %s\n", device.node().c_str(), device.port().c_str());
        EXPECT_EQ(device.port(), "1-1") << "dummy_udc.0 is bus 1, and the board sits on its root hub's port";
    }
    EXPECT_NE(::access(folder.c_str(), F_OK), 0) << "the gadget's folder is left in configfs";
    // The controller is free again for the next test's board.
    GadgetBootloader next;
    EXPECT_EQ(next.port(), "1-1");
}

// libvellix.so's exports over the USB path.
TEST(GadgetLibrary, EachCommandReachesTheWireAsItsFrameAndItsReplyComesBack) {
    GadgetBootloader device;
    // The host writes ID 0 in front; usbhid sends the 64 bytes after it.
    expectEachCommandCase(device, 64, 0);
}

TEST(GadgetLibrary, VersionRowsComeBackByteForByte) {
    struct Case {
        std::vector<std::uint8_t> version;
        std::uint8_t expected[3];
    };
    for (const Case& c : {Case{{1, 2}, {1, 2, 0}}, Case{{3, 7, 9}, {3, 7, 9}},
                          Case{{0x10, 0x04, 0x01}, {0x10, 0x04, 0x01}}}) {  // bytes the reply must escape
        vellix::sim::BootloaderConfig config;
        config.version = c.version;
        GadgetBootloader device(config);
        unsigned char v[3] = {0xEE, 0xEE, 0xEE};
        DLL_GetBootloaderVersion(v);
        EXPECT_EQ(Bytes(v, v + 3), Bytes(c.expected, c.expected + 3));
    }
}

// Each call opens the node, and usbhid's open waits 50 ms for stale input to
// drain (some 60 ms a call in the guest): the first records of the image,
// not all 1283, which the uhid run flashes.
TEST(GadgetLibrary, RecordsAreFlashedCallByCallAndTheJumpUnplugsTheBoard) {
    const Bytes image = readFile(dataPath("image.bin"));
    std::ifstream hex(dataPath("image_segment.hex"));
    ASSERT_EQ(image.size(), 0x5000u);
    ASSERT_TRUE(hex.good());

    GadgetBootloader device;
    const std::size_t before = openDescriptors() - device.descriptorsHeld();
    ASSERT_EQ(DLL_IsDeviceConnected(), 1);
    ASSERT_EQ(DLL_EraseFlash(), 1);
    // Data records from 0xE000 on, one after another: LL, the first byte, counts them.
    std::size_t records = 0, bytes = 0;
    const auto start = Clock::now();
    for (std::string line; records < 48 && std::getline(hex, line); ++records) {
        ASSERT_EQ(DLL_FlashHexRecord(line.c_str()), 1) << line;
        if (line.compare(7, 2, "00") == 0) bytes += std::stoul(line.substr(1, 2), nullptr, 16);
    }
    const double seconds = secondsSince(start);
    ASSERT_GT(bytes, 0u);
    EXPECT_EQ(device.flash(0xE000, bytes), Bytes(image.begin(), image.begin() + bytes));
    EXPECT_EQ(device.flash(0xE000 + bytes, 16), Bytes(16, 0xFF)) << "nothing written past the records sent";
    EXPECT_TRUE(device.state().violations.empty());
    EXPECT_EQ(openDescriptors() - device.descriptorsHeld(), before) << "a call left a descriptor open";
    std::printf("flashed %zu records over USB, %.1f ms a call\n", records, 1000 * seconds / records);

    DLL_JumpToApplication();
    ASSERT_TRUE(device.waitGone()) << "the board did not leave the bus after the jump";
    EXPECT_EQ(device.received().back(), padded({0x01, 0x05, 0xA5, 0x50, 0x04}, 64, 0));
    EXPECT_TRUE(device.state().jumped);
    EXPECT_EQ(DLL_IsDeviceConnected(), 0);
}

TEST(GadgetLibrary, WithoutTheDeviceEveryExportFailsAtOnce) {
    { GadgetBootloader gone; }  // was there, and was unplugged
    EXPECT_EQ(DLL_IsDeviceConnected(), 0);
    EXPECT_EQ(DLL_EraseFlash(), 0);
    EXPECT_EQ(DLL_FlashHexRecord(":020000040000FA"), 0);
    unsigned char v[3] = {0xEE, 0xEE, 0xEE};
    DLL_GetBootloaderVersion(v);
    EXPECT_EQ(Bytes(v, v + 3), Bytes(3, 0));
    DLL_JumpToApplication();
}

// `vellix flash` of the sample, at window 1 and 2, each read back whole.
TEST(GadgetFlasher, TheSampleIsFlashedAndTheFlashEqualsObjcopysImage) {
    // Window 1 and 2 in turn, three times: emulated time varies from run to
    // run, so the middle one of the three ratios is given.
    std::vector<double> ratios;
    for (int round = 0; round < 3; ++round) {
        double seconds[2] = {}, wall[2] = {};
        std::uint64_t trips[2] = {};
        for (int window : {1, 2}) {
            SCOPED_TRACE("window " + std::to_string(window));
            GadgetBootloader device;
            const std::size_t before = openDescriptors();
            const FlasherRun run = runFlasher({"flash", "--window", std::to_string(window), sampleHex()});
            ASSERT_EQ(run.code, 0);
            expectHoldsSample(device);
            EXPECT_TRUE(device.state().endOfFileSeen);
            EXPECT_EQ(openDescriptors(), before) << "the flasher left a descriptor open";
            trips[window - 1] = run.report["round_trips"].get<std::uint64_t>();
            seconds[window - 1] = run.report["seconds"].get<double>();
            wall[window - 1] = run.seconds;
        }
        ratios.push_back(wall[1] / wall[0]);
        // Emulated timing is no USB timing: a ratio in one guest, no rate.
        std::printf("gadget flash of the sample: window 1 %llu round trips, flash %.3f s (run %.3f s); window 2 %llu "
                    "round trips, flash %.3f s (run %.3f s); window 2 : window 1 = %.2f (flash), %.2f (run)\n",
                    static_cast<unsigned long long>(trips[0]), seconds[0], wall[0],
                    static_cast<unsigned long long>(trips[1]), seconds[1], wall[1], seconds[1] / seconds[0],
                    wall[1] / wall[0]);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("gadget flash of the sample: wall time window 2 : window 1, middle of three: %.2f\n", ratios[1]);
}

std::optional<std::uint64_t> recordNumber(const nlohmann::json& report, const char* key, const char* end = nullptr) {
    if (!report.is_object() || !report.contains(key)) return std::nullopt;
    const nlohmann::json& at = end != nullptr && report[key].is_object() ? report[key][end] : report[key];
    if (!at.is_object()) return std::nullopt;
    return at["number"].get<std::uint64_t>();
}

// Each fault of the device: the documented exit code, no success claimed,
// and how far it got. At window 1 the last record the device acknowledged
// is named as such. At window 2 a record counts only at a drain: the one
// named may be earlier, never later; after a transfer failure each record
// since it is reported uncertain, after a refusal the refused one is named.
TEST(GadgetFlasher, EachFaultEndsWithItsExitCodeAndTheLastAcknowledgedRecord) {
    struct Case {
        const char* name;
        GadgetFaults faults;
        int exitCode;
        std::uint64_t acknowledged;  // by the device: the last record it answered with an acknowledgement
        bool window2;                // also at --window 2 (the reply time-outs cost 10 s each)
    };
    auto faults = [](auto set) {
        GadgetFaults f;
        set(f);
        return f;
    };
    // Past the first drains of window 2 (after the address record 1, then every 32).
    const Case cases[] = {
        {"refuses record 45", faults([](GadgetFaults& f) { f.records.refuseRecord = 45; }), 1, 44, true},
        {"falls silent after 46 records", faults([](GadgetFaults& f) { f.records.silentAfter = 46; }), 4, 46, true},
        {"loses the answer to record 47", faults([](GadgetFaults& f) { f.loseReplyToRecord = 47; }), 4, 46, false},
        {"unplugged after 48 records", faults([](GadgetFaults& f) { f.records.unplugAfter = 48; }), 4, 48, true},
        // Report 1 is the erase: report 51 is record 50, taken by the kernel and never read.
        {"stops taking reports after record 49", faults([](GadgetFaults& f) { f.stopReadingAfter = 50; }), 4, 49,
         false},
    };
    for (int window : {1, 2}) {
        for (const Case& c : cases) {
            if (window == 2 && !c.window2) continue;
            SCOPED_TRACE(std::string(c.name) + ", window " + std::to_string(window));
            GadgetBootloader device({}, c.faults);
            // An unplug closes the device's own descriptor too.
            const std::size_t before = openDescriptors() - device.descriptorsHeld();
            const FlasherRun run = runFlasher({"flash", "--window", std::to_string(window), sampleHex()});
            EXPECT_EQ(run.code, c.exitCode);
            EXPECT_EQ(run.report.value("ok", true), false);
            EXPECT_EQ(openDescriptors() - device.descriptorsHeld(), before) << "the flasher left a descriptor open";
            const auto last = recordNumber(run.report, "last_acknowledged");
            ASSERT_TRUE(last.has_value());
            if (window == 1) {
                EXPECT_EQ(*last, c.acknowledged);
            } else if (c.exitCode == 1) {
                // Past the last drain every record is in doubt, the refused one
                // among them; right after a drain the refusal names its record.
                EXPECT_LE(*last, c.acknowledged) << "a record named acknowledged that the device never acknowledged";
                EXPECT_EQ(recordNumber(run.report, "failed_record"), c.acknowledged + 1);
                const auto first = recordNumber(run.report, "uncertain", "first");
                if (*last < c.acknowledged) {
                    ASSERT_TRUE(first) << "records the device acknowledged are reported neither way";
                    EXPECT_EQ(*first, *last + 1);
                } else if (first) {
                    EXPECT_GT(*first, c.acknowledged + 1);
                }
            } else {
                EXPECT_LE(*last, c.acknowledged) << "a record named acknowledged that the device never acknowledged";
                if (*last < c.acknowledged) {
                    const auto first = recordNumber(run.report, "uncertain", "first");
                    const auto end = recordNumber(run.report, "uncertain", "last");
                    ASSERT_TRUE(first && end) << "records the device acknowledged are reported neither way";
                    EXPECT_EQ(*first, *last + 1);
                    EXPECT_GE(*end, c.acknowledged);
                }
            }
            EXPECT_NE(run.err.find("last acknowledged: record " + std::to_string(*last) + " ("), std::string::npos);
        }
    }
}

// A USB disconnect (the gadget leaves its controller) at the erase, in the
// middle of the records and at the version read after them: the flasher
// ends with exit 4, names how far it got, keeps no descriptor, and finds the
// board again once it is back.
TEST(GadgetDisconnect, AnUnplugEndsTheFlashAndTheNextRunFindsTheBoardAgain) {
    struct Case {
        const char* name;
        std::uint32_t report;  // 1 the erase, then the records, then the version
        std::optional<std::uint64_t> lastAcknowledged;
    };
    const Case cases[] = {
        {"at the erase", 1, std::nullopt},
        {"mid-flash", 200, 198},
        {"at the version", 424, 422},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GadgetFaults faults;
        faults.unplugAtReport = c.report;
        GadgetBootloader device({}, faults);
        const std::size_t before = openDescriptors() - device.descriptorsHeld();
        const FlasherRun run = runFlasher({"flash", sampleHex()});
        EXPECT_EQ(run.code, 4);
        EXPECT_EQ(recordNumber(run.report, "last_acknowledged"), c.lastAcknowledged);
        EXPECT_NE(run.err.find(c.lastAcknowledged ? "last acknowledged: record " + std::to_string(*c.lastAcknowledged) +
                                                        " ("
                                                  : std::string("nothing was acknowledged")),
                  std::string::npos);
        EXPECT_EQ(run.report.value("ok", true), false);
        EXPECT_EQ(openDescriptors() - device.descriptorsHeld(), before) << "the flasher left a descriptor open";

        ASSERT_TRUE(device.plug()) << "the board did not come back";
        const FlasherRun again = runFlasher({"flash", sampleHex()});
        EXPECT_EQ(again.code, 0);
        expectHoldsSample(device);
    }
}

// A reply no host read: the board answers a request after its host has
// closed the node (the host was stopped, or gave up waiting), so the reply
// waits in the device until the next host opens it.
void writeAndClose(const std::string& node, const Bytes& frame) {
    Bytes report(65, 0);  // ID 0, then the frame
    std::copy(frame.begin(), frame.end(), report.begin() + 1);
    const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::write(fd, report.data(), report.size()), 65) << std::strerror(errno);
    ::close(fd);
}

unsigned versionNow() {
    unsigned char v[3] = {0xEE, 0xEE, 0xEE};
    DLL_GetBootloaderVersion(v);
    return unsigned(v[0] << 16 | v[1] << 8 | v[2]);
}

TEST(GadgetStaleReply, AReplyLeftInTheBoardDoesNotReachTheNextHost) {
    GadgetFaults faults;
    faults.programmingTime = std::chrono::milliseconds(500);
    GadgetBootloader device({}, faults);
    writeAndClose(device.node(), commandCases()[1].frame);  // a record: its reply comes 0.5 s later
    ASSERT_TRUE(device.waitReceived(1));
    std::this_thread::sleep_for(std::chrono::seconds(1));  // answered, with no host reading
    // usbhid drops what comes in during the first 50 ms of an open, while
    // the open waits: the stale acknowledgement is never read as the
    // version's reply.
    EXPECT_EQ(versionNow(), 0x010200u);
    EXPECT_EQ(DLL_EraseFlash(), 1);
    EXPECT_EQ(device.received().size(), 3u) << "the record, the version, the erase";
}

TEST(GadgetStaleReply, AReplyStillToComeWhenTheNextHostAsksIsNotTakenForItsOwn) {
    GadgetFaults faults;
    faults.programmingTime = std::chrono::milliseconds(500);
    GadgetBootloader device({}, faults);
    writeAndClose(device.node(), commandCases()[1].frame);
    ASSERT_TRUE(device.waitReceived(1));
    // The version asked while the board is still programming: the record's
    // acknowledgement comes after the open's 50 ms, as the only reply in
    // sight. The call may fail; it must not give another reply as the version.
    const unsigned version = versionNow();
    EXPECT_TRUE(version == 0x010200u || version == 0) << std::hex << version;
    std::printf("version asked while an earlier host's record was programmed: %06x\n", version);
    EXPECT_EQ(versionNow(), 0x010200u) << "the board, idle again, answers the next call";
}

// The flash library's host, libvellix-flash.so, over the USB path.
struct Session {
    vellix_session* s = nullptr;
    Session() { vellix_session_new(&s); }
    ~Session() { vellix_session_free(s); }
    std::string message() const { return vellix_session_message(s); }
};

struct LoadedSample {
    vellix_file* file = nullptr;
    LoadedSample() {
        vellix_file_new(&file);
        EXPECT_EQ(vellix_file_load(file, sampleHex().c_str(), 0), VELLIX_OK);
    }
    ~LoadedSample() { vellix_file_free(file); }
};

TEST(GadgetFlashLibrary, TheSampleIsFlashedAndAnUnplugNamesTheLastRecord) {
    LoadedSample sample;
    {
        GadgetBootloader device;
        Session session;
        ASSERT_EQ(vellix_open(session.s, nullptr, 5000, 0), VELLIX_OK) << session.message();
        EXPECT_EQ(vellix_flash(session.s, sample.file, 0, nullptr, nullptr), VELLIX_OK) << session.message();
        EXPECT_EQ(vellix_records_acknowledged(session.s), 422u);
        expectHoldsSample(device);
    }
    GadgetFaults faults;
    faults.unplugAtReport = 200;  // record 199
    GadgetBootloader device({}, faults);
    Session session;
    ASSERT_EQ(vellix_open(session.s, nullptr, 5000, 0), VELLIX_OK) << session.message();
    const vellix_result result = vellix_flash(session.s, sample.file, 0, nullptr, nullptr);
    std::printf("vellix_flash, unplugged at record 199: %s: %s\n", vellix_result_text(result), session.message().c_str());
    EXPECT_TRUE(result == VELLIX_NO_DEVICE || result == VELLIX_TRANSFER_FAILED) << vellix_result_text(result);
    EXPECT_EQ(vellix_records_acknowledged(session.s), 198u);
    EXPECT_NE(session.message().find("last acknowledged: record 198 ("), std::string::npos) << session.message();
}

// A device slow to program: with window 2 its next report waits in the
// kernel's HID function while it programs, as USB flow control holds it.
TEST(GadgetFlasher, ASlowDeviceIsFlashedWholeAtWindowOneAndTwo) {
    for (int window : {1, 2}) {
        SCOPED_TRACE("window " + std::to_string(window));
        GadgetFaults slow;
        slow.programmingTime = std::chrono::milliseconds(3);
        GadgetBootloader device({}, slow);
        const FlasherRun run = runFlasher({"flash", "--window", std::to_string(window), sampleHex()});
        ASSERT_EQ(run.code, 0);
        expectHoldsSample(device);
    }
}

// OUT requests the kernel's HID function keeps queued (usb_f_hid's queue
// length): reports it takes while the device program reads none.
constexpr int kFunctionQueue = 4;

// Fills the HID function's OUT requests of a device that reads none, so
// that the host's very next write is the one that waits.
void fillFunctionQueue(GadgetBootloader& device) {
    const int fd = ::open(device.node().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::uint8_t report[65] = {};
    for (int i = 0; i < kFunctionQueue; ++i) {
        const auto start = Clock::now();
        EXPECT_EQ(::write(fd, report, sizeof report), 65);
        EXPECT_LT(secondsSince(start), 4.0) << "report " << i + 1 << " was not taken at once";
    }
    ::close(fd);
}

// Far below 51 attempts of 5 s; above one attempt and the reply's wait.
constexpr double kRetried = 100.0;

// What the kernel gives a write the device does not take: the device
// program has stopped reading, the HID function's own OUT requests fill,
// then usbhid's output-report limit ends the write.
TEST(GadgetWriteLimit, AWriteTheDeviceDoesNotTakeEndsByItselfWithTheKernelsCode) {
    GadgetFaults stopped;
    stopped.stopReadingAfter = 0;
    GadgetBootloader device({}, stopped);
    const int fd = ::open(device.node().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::uint8_t report[65] = {};  // ID 0, then a version request
    const std::uint8_t frame[] = {0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04};
    std::memcpy(report + 1, frame, sizeof frame);
    int taken = 0;
    double seconds = 0;
    int error = 0;
    for (int i = 0; i < 16 && error == 0; ++i) {
        const auto start = Clock::now();
        const ssize_t n = ::write(fd, report, sizeof report);
        seconds = secondsSince(start);
        if (n < 0) {
            error = errno;
        } else {
            ++taken;
        }
    }
    ::close(fd);
    std::printf("write limit over usbhid: %d writes taken at once, then one ended after %.2f s with errno %d (%s)\n",
                taken, seconds, error, std::strerror(error));
    EXPECT_EQ(error, ETIMEDOUT);
    EXPECT_EQ(taken, kFunctionQueue) << "the HID function's own OUT requests";
    EXPECT_GE(seconds, 4.0);
    EXPECT_LT(seconds, 60.0);
    EXPECT_TRUE(device.received().empty());
}

// With a record in flight at window 2, the next write meets the limit in
// the middle of the flash: it ends the flash at once, without waiting for
// the reply owed, and neither record is taken for acknowledged.
TEST(GadgetWriteLimit, AtWindowTwoAWriteThatTimesOutMidFlashEndsItAtOnce) {
    GadgetFaults faults;
    faults.fillQueueAtReport = 100;  // record 99, carried out and answered
    GadgetBootloader device({}, faults);
    const FlasherRun run = runFlasher({"flash", "--window", "2", sampleHex()});
    EXPECT_EQ(run.code, 4);
    EXPECT_EQ(run.report.value("ok", true), false);
    EXPECT_NE(run.err.find("writing the request timed out"), std::string::npos);
    EXPECT_LT(run.seconds, kRetried) << "a timed-out attempt was retried";
    const auto last = recordNumber(run.report, "last_acknowledged");
    ASSERT_TRUE(last.has_value());
    EXPECT_LE(*last, 99u);
    const auto end = recordNumber(run.report, "uncertain", "last");
    ASSERT_TRUE(end.has_value()) << "the records in flight are not reported uncertain";
    EXPECT_GE(*end, 100u);
    EXPECT_EQ(recordNumber(run.report, "uncertain", "first"), *last + 1);
}

// The hosts meet that limit: a timed-out attempt ends the write at once, not
// after 51 attempts of 5 s each. The device may have taken the report all
// the same, so its reply is still awaited once (the reply limit: 10 s, the
// erase's --erase-timeout) and never taken as an acknowledgement.
TEST(GadgetWriteLimit, TheHostsEndTheWriteAtTheFirstTimedOutAttempt) {
    GadgetFaults stopped;
    stopped.stopReadingAfter = 0;
    {
        GadgetBootloader device({}, stopped);
        fillFunctionQueue(device);
        const std::size_t before = openDescriptors() - device.descriptorsHeld();
        const auto start = Clock::now();
        EXPECT_EQ(DLL_FlashHexRecord(":020000040000FA"), 0);
        const double seconds = secondsSince(start);
        std::printf("libvellix.so DLL_FlashHexRecord, device taking no report: 0 after %.2f s\n", seconds);
        EXPECT_GE(seconds, 4.0) << "the write did not wait: the function's queue was not full";
        EXPECT_LT(seconds, kRetried) << "a timed-out attempt was retried";
        EXPECT_EQ(openDescriptors() - device.descriptorsHeld(), before);
        EXPECT_TRUE(device.received().empty());
    }
    for (int window : {1, 2}) {
        SCOPED_TRACE("window " + std::to_string(window));
        GadgetBootloader device({}, stopped);
        fillFunctionQueue(device);
        const std::size_t before = openDescriptors() - device.descriptorsHeld();
        // The erase is the first request, and the one that meets the full queue.
        const FlasherRun run =
            runFlasher({"flash", "--window", std::to_string(window), "--erase-timeout", "1", sampleHex()});
        EXPECT_EQ(run.code, 4);
        EXPECT_GE(run.seconds, 4.0);
        EXPECT_LT(run.seconds, kRetried) << "a timed-out attempt was retried";
        EXPECT_NE(run.err.find("the erase failed: writing the request timed out"), std::string::npos);
        EXPECT_EQ(run.report.value("erased", true), false);
        EXPECT_EQ(openDescriptors() - device.descriptorsHeld(), before);
        EXPECT_TRUE(device.received().empty());
    }
    for (unsigned window : {1u, 2u}) {
        SCOPED_TRACE("flash library, window " + std::to_string(window));
        LoadedSample sample;
        GadgetBootloader device({}, stopped);
        fillFunctionQueue(device);
        Session session;
        ASSERT_EQ(vellix_open(session.s, nullptr, 5000, 0), VELLIX_OK) << session.message();
        vellix_set_window(session.s, window);
        vellix_set_timeouts(session.s, 1000, 1000, 1000);  // the reply's wait after the attempt: 1 s
        const auto start = Clock::now();
        const vellix_result result = vellix_flash(session.s, sample.file, 0, nullptr, nullptr);
        const double seconds = secondsSince(start);
        std::printf("libvellix-flash.so vellix_flash, window %u, device taking no report: %s after %.2f s: %s\n",
                    window, vellix_result_text(result), seconds, session.message().c_str());
        EXPECT_EQ(result, VELLIX_TIMED_OUT);
        EXPECT_GE(seconds, 4.0);
        EXPECT_LT(seconds, kRetried) << "a timed-out attempt was retried";
        EXPECT_NE(session.message().find("writing the request timed out"), std::string::npos) << session.message();
        EXPECT_EQ(vellix_records_acknowledged(session.s), 0u);
        EXPECT_TRUE(device.received().empty());
    }
}

// Four boards, one on each of dummy_hcd's buses: each at its own USB port.
constexpr int kBuses = 4;

std::set<std::pair<std::string, std::string>> pathsAndPorts(const nlohmann::json& devices) {
    std::set<std::pair<std::string, std::string>> seen;
    if (!devices.is_array()) return seen;
    for (const nlohmann::json& d : devices)
        seen.emplace(d.value("path", ""), d["port"].is_string() ? d["port"].get<std::string>() : "(none)");
    return seen;
}

TEST(GadgetProductionLine, ListShowsEachBoardsPortAndFlashAllFlashesAllFour) {
    std::vector<std::unique_ptr<GadgetBootloader>> boards;
    std::set<std::pair<std::string, std::string>> expected;
    for (int udc = 0; udc < kBuses; ++udc) {
        boards.push_back(std::make_unique<GadgetBootloader>(vellix::sim::BootloaderConfig{}, GadgetFaults{}, udc));
        expected.emplace(boards.back()->node(), boards.back()->port());
    }
    std::set<std::string> ports;
    for (const auto& [path, port] : expected) ports.insert(port);
    ASSERT_EQ(ports.size(), static_cast<std::size_t>(kBuses)) << "four boards, four ports";

    const FlasherRun list = runFlasher({"list"});
    EXPECT_EQ(list.code, 0);
    EXPECT_EQ(pathsAndPorts(list.report["devices"]), expected) << "each board's port as sysfs names it";

    const FlasherRun all = runFlasher({"flash", "--all", sampleHex()});
    EXPECT_EQ(all.code, 0);
    EXPECT_EQ(pathsAndPorts(all.report["devices"]), expected);
    ASSERT_TRUE(all.report["boards"].is_array());
    std::set<std::string> flashed;
    for (const nlohmann::json& b : all.report["boards"]) {
        EXPECT_EQ(b.value("result", ""), "passed") << b.dump();
        flashed.insert(b["port"].is_string() ? b["port"].get<std::string>() : "");
    }
    EXPECT_EQ(flashed, ports);
    for (auto& board : boards) {
        SCOPED_TRACE("board at " + board->port());
        expectHoldsSample(*board);
        EXPECT_TRUE(board->state().endOfFileSeen);
    }
}

void ignoreStop(int) {}

// `vellix station --run`: each board flashed once as it comes, the jump
// sends it to its application, and what comes back on the same port is the
// board already flashed, whether its port stayed occupied (by its
// application, a device of another product) or was empty for well under
// 2 s; a board at a port that was empty all along is new.
TEST(GadgetProductionLine, StationFlashesEachBoardOnceAndNotAgainWhenItComesBackOnItsPort) {
    const std::string log = ::testing::TempDir() + "vellix station line.jsonl";
    std::remove(log.c_str());
    // A stop that comes after the station has given its handler back is
    // no death of the test.
    struct sigaction act {};
    act.sa_handler = ignoreStop;
    struct sigaction saved {};
    sigaction(SIGINT, &act, &saved);

    auto occupied = std::make_unique<GadgetBootloader>(vellix::sim::BootloaderConfig{}, GadgetFaults{}, 0);
    auto quick = std::make_unique<GadgetBootloader>(vellix::sim::BootloaderConfig{}, GadgetFaults{}, 1);
    const std::string occupiedPort = occupied->port(), quickPort = quick->port();

    std::atomic<bool> done{false};
    FlasherRun run;
    std::thread station([&] {
        run = runFlasher({"station", sampleHex(), "--run", "--count", "4", "--log", log});
        done = true;
    });
    // A board plugged in once the station waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    auto later = std::make_unique<GadgetBootloader>(vellix::sim::BootloaderConfig{}, GadgetFaults{}, 2);
    const std::string laterPort = later->port();

    // Each flashed board jumps: it leaves, and comes back as the bootloader.
    std::size_t occupiedSeen = 0, quickSeen = 0;
    auto backFromApplication = std::async(std::launch::async, [&] {
        if (!occupied->waitGone(std::chrono::seconds(90))) return false;
        {
            GadgetApplication application(0);
            std::this_thread::sleep_for(std::chrono::seconds(3));  // past the 2 s an empty port is given
        }
        occupiedSeen = occupied->received().size();
        return occupied->plug();
    });
    double quickAway = 0;
    auto backAtOnce = std::async(std::launch::async, [&] {
        if (!quick->waitGone(std::chrono::seconds(90))) return false;
        const auto gone = Clock::now();
        quickSeen = quick->received().size();
        const bool back = quick->plug();
        quickAway = secondsSince(gone);
        return back;
    });
    const bool occupiedBack = backFromApplication.get();
    const bool quickBack = backAtOnce.get();
    EXPECT_TRUE(occupiedBack) << "the board at " << occupiedPort << " did not come back";
    EXPECT_TRUE(quickBack) << "the board at " << quickPort << " did not come back";
    std::printf("the board at %s was away %.2f s (its port empty)\n", quickPort.c_str(), quickAway);
    // Some checks of the station's see both back before the new board comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto fresh = std::make_unique<GadgetBootloader>(vellix::sim::BootloaderConfig{}, GadgetFaults{}, 3);
    const std::string freshPort = fresh->port();

    for (int i = 0; i < 1200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!done) {
        ADD_FAILURE() << "the station did not end after four boards: stopped";
        ::kill(::getpid(), SIGINT);
    }
    station.join();
    sigaction(SIGINT, &saved, nullptr);

    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(occupied->received().size(), occupiedSeen) << "the board back from its application was sent requests";
    if (quickAway < 1.5) {
        EXPECT_EQ(quick->received().size(), quickSeen) << "the board back within 2 s was sent requests";
    }
    for (GadgetBootloader* board : {occupied.get(), quick.get(), later.get(), fresh.get()}) {
        SCOPED_TRACE("board " + board->port());
        expectHoldsSample(*board);
    }
    // The two back in their bootloader were powered up again.
    EXPECT_TRUE(later->state().jumped);
    EXPECT_TRUE(fresh->state().jumped);

    std::ifstream in(log);
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(nlohmann::json::parse(line, nullptr, false));
        ASSERT_TRUE(lines.back().is_object()) << "not a JSON line: " << line;
    }
    ASSERT_EQ(lines.size(), 4u) << "a line per board flashed";
    // Boards flashed side by side end in any order: each line as it ends.
    std::map<int, std::string> portOf;
    for (const nlohmann::json& e : lines) {
        EXPECT_EQ(e.value("result", ""), "passed") << e.dump();
        EXPECT_EQ(e.value("ran", false), true);
        EXPECT_EQ(e.value("file", ""), sampleHex());
        portOf[e.value("board", 0)] = e.value("port", "");
    }
    ASSERT_EQ(portOf.size(), 4u) << "a board numbered twice";
    EXPECT_EQ((std::multiset<std::string>{portOf[1], portOf[2], portOf[3]}),
              (std::multiset<std::string>{occupiedPort, quickPort, laterPort}))
        << "each board flashed once as it was plugged in";
    EXPECT_EQ(portOf[4], freshPort) << "the new board at a port that was empty";
    std::remove(log.c_str());
}

}  // namespace
