// The C interface through the simulated twin, as a host links it: only the
// public headers, the library as a shared object. The twin's strict
// bootloaders hold what was flashed; objcopy's reading of the sample is the
// oracle for it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vellix/vellix_flash.h"
#include "vellix/vellix_flash_sim.h"
#include "tests/failing_allocator.h"

namespace {

// Drives the C interface from outside and judges each call three ways: by its result code, by the
// session's or file's message, and by what the simulated device counted and holds in flash. The
// fixture gives each test one default device, and small owning wrappers free sessions and files
// before the fixture counts open handles. Faults and device changes go in through the simulation
// calls, usually once the session is open. Waits run on the simulated world's clock, so timeouts
// of seconds or hours cost no real time. The tests on concurrent calls use the twin's one lock to
// hold a call inside the library.
constexpr std::uint32_t kSampleBase = 0xF000;  // examples/README.md
// 256 KiB. A read that runs past it gives 0 bytes in the twin, so the size here must match the
// configured one exactly.
constexpr std::uint32_t kFlashSize = 0x40000;  // the twin's default memory
// Counts records, not data lines: the end-of-file record is number 422, which a later case relies
// on when it refuses that one.
constexpr unsigned int kSampleRecords = 422;

// Binary mode keeps the bytes and line ends as they are on disk, which matters for the digest. A
// file that does not open reads as an empty string, so callers check what they got.
std::string readText(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::uint8_t> readBytes(const char* path) {
    const std::string t = readText(path);
    return std::vector<std::uint8_t>(t.begin(), t.end());
}

// Reads the bootloader's memory directly and not over HID, so it works on an unplugged device and
// adds nothing to the request count. A failed read leaves zeros, which match neither a blank nor a
// flashed device.
std::vector<std::uint8_t> flashOf(unsigned int device) {
    std::vector<std::uint8_t> out(kFlashSize);
    EXPECT_EQ(vellix_simulation_read_flash(device, 0, out.data(), kFlashSize), kFlashSize);
    return out;
}

// The whole flash: the sample where objcopy puts it, blank elsewhere.
std::vector<std::uint8_t> sampleFlash() {
    // Erased flash reads 0xFF, so starting from that also catches stray bytes programmed outside
    // the sample.
    std::vector<std::uint8_t> want(kFlashSize, 0xFF);
    const std::vector<std::uint8_t> image = readBytes(VELLIX_SAMPLE_BIN);
    // Guards the oracle itself: a missing image would read as empty and make a blank device look
    // right.
    EXPECT_GT(image.size(), 6000u);
    std::copy(image.begin(), image.end(), want.begin() + kSampleBase);
    return want;
}

// Device i's path, as the twin names it.
std::string devicePath(unsigned int i) {
#if defined(_WIN32)
    // The number is one above the index in both forms, so device 0 ends in 1. On Linux hidraw0
    // belongs to the other device on the bus.
    return "\\\\?\\hid#vid_04d8&pid_003c#" + std::to_string(i + 1) +
           "&simulated#{4d1e55b2-f16f-11cf-88cb-001111000030}";
#else
    return "/dev/hidraw" + std::to_string(i + 1);
#endif
}

// True when no byte differs from the erased value over the whole flash, which shows that a device
// was left alone.
bool blank(unsigned int device) {
    const std::vector<std::uint8_t> f = flashOf(device);
    return std::all_of(f.begin(), f.end(), [](std::uint8_t b) { return b == 0xFF; });
}

// Owns one session for a scope. It is not copyable, since two copies would free the same handle.
// As a local of a test it is destroyed before TearDown runs, so the device it held is already
// closed when the handles are counted. The check is an EXPECT because a fatal assertion returns,
// which a constructor does not allow.
struct Session {
    vellix_session* s = nullptr;
    Session() { EXPECT_EQ(vellix_session_new(&s), VELLIX_OK); }
    ~Session() { vellix_session_free(s); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    operator vellix_session*() const { return s; }
    std::string message() const { return vellix_session_message(s); }
};

// The same ownership for a file handle. The conversion operator lets it be passed straight to the
// C calls.
struct File {
    vellix_file* f = nullptr;
    File() { EXPECT_EQ(vellix_file_new(&f), VELLIX_OK); }
    ~File() { vellix_file_free(f); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    operator vellix_file*() const { return f; }
    std::string message() const { return vellix_file_message(f); }
};

// The sample's SHA-256 as sha256sum prints it, and one digit off.
constexpr const char* kSampleSha256 = "84b04e6bf707e165cb01645865f2d7d2e2e99f0747dcd1270f61d5c2d7e3f6f4";
// Differs in the 64th digit alone, so a comparison that stopped short of the end would take the
// two for the same.
constexpr const char* kSampleSha256Other = "84b04e6bf707e165cb01645865f2d7d2e2e99f0747dcd1270f61d5c2d7e3f6f5";

// The base constructor has made the handle by the time this loads the sample into it. The flags go
// to the load call, for instance to pack the records.
struct Sample : File {
    explicit Sample(unsigned int flags = 0) { EXPECT_EQ(vellix_file_load(f, VELLIX_SAMPLE_HEX, flags), VELLIX_OK) << message(); }
};

// The members stand in the order of the callback's arguments, because progress fills them by
// position.
struct ProgressCall {
    unsigned int done, total;
    unsigned long long bytesDone, bytesTotal;
};

// What a progress callback saw, and what it does at a given record.
struct Watch {
    std::vector<ProgressCall> calls;
    unsigned int at = 0;                 // records_done on which `act` runs
    // May be left empty, and then calls are just recorded.
    std::function<void()> act;

    // Static, so that it fits the C callback type; the Watch itself travels as the user pointer
    // and must outlive the flash.
    static void VELLIX_FLASH_CALL progress(void* user, unsigned int done, unsigned int total,
                                           unsigned long long bytesDone, unsigned long long bytesTotal) {
        auto* w = static_cast<Watch*>(user);
        w->calls.push_back({done, total, bytesDone, bytesTotal});
        // Runs inside the library, after the call is recorded and while the flash still holds the
        // simulated system's lock. With at left at 0 it would run on the call that comes before
        // the first record.
        if (w->act && done == w->at) w->act();
    }
};

// Sets up one default device for each test and checks on the way out that no handle is left and
// that device 0 saw no protocol violation.
class FlashApi : public ::testing::Test {
protected:
    // Fatal on failure, so that a test body does not run on a system left over from the test
    // before.
    void SetUp() override { ASSERT_EQ(vellix_simulation_reset(), VELLIX_OK); }
    void TearDown() override {
        // Asked before the reset below, which rebuilds the world only when no handle is open.
        EXPECT_EQ(vellix_simulation_open_handles(), 0u) << "every session freed closes its device";
        // Covers device 0 alone, and reads 0 when the test ended with no devices at all.
        EXPECT_EQ(vellix_simulation_violation_count(0), 0u);
        vellix_simulation_reset();
    }
};

// The twin names devices and errors as its system does (hidraw's errno on
// Linux); a failed transfer is the world's general failure.
#if defined(_WIN32)
constexpr const char* kFirstPath = "\\\\?\\hid#vid_04d8&pid_003c#1&simulated#{4d1e55b2-f16f-11cf-88cb-001111000030}";
constexpr const char* kAbsentPath = "\\\\?\\hid#vid_04d8&pid_003c#9&simulated";
constexpr const char* kFailedTransfer = "system error 31";
std::string portOf(unsigned int i) { return "Port_#000" + std::to_string(i + 1) + ".Hub_#0001"; }
#else
constexpr const char* kFirstPath = "/dev/hidraw1";
// Would be the ninth device. No test here makes more than three, so the path is well formed but
// names nothing.
constexpr const char* kAbsentPath = "/dev/hidraw9";
// On Linux the twin turns a code that errnoOf does not list into EIO, which is 5 there.
constexpr const char* kFailedTransfer = "system error 5, Input/output error";
std::string portOf(unsigned int i) { return "1-2." + std::to_string(i + 1); }
#endif

// ---- whole flashes ----------------------------------------------------------------

TEST_F(FlashApi, FlashesTheSampleWithProgressAndLeavesItOnTheDevice) {
    Sample file;
    EXPECT_EQ(vellix_file_record_count(file), kSampleRecords);
    // Data bytes leave out the record framing and the records that carry no data, so packing does
    // not change this number.
    EXPECT_EQ(vellix_file_data_bytes(file), 6688u);
    Session s;
    ASSERT_EQ(vellix_open(s, nullptr, 0, 0), VELLIX_OK) << s.message();
    EXPECT_STREQ(vellix_open_path(s), kFirstPath);
    Watch watch;
    ASSERT_EQ(vellix_flash(s, file, 0, &Watch::progress, &watch), VELLIX_OK) << s.message();
    EXPECT_NE(s.message().find("flashed 422 records, 6688 data bytes"), std::string::npos) << s.message();
    EXPECT_NE(s.message().find("bootloader version 1.2.0"), std::string::npos) << s.message();
    EXPECT_EQ(vellix_records_acknowledged(s), kSampleRecords);
    EXPECT_EQ(vellix_failed_line(s), 0u);
    EXPECT_EQ(flashOf(0), sampleFlash());

    // Once before anything is sent, then once per record, in order, to the end.
    ASSERT_EQ(watch.calls.size(), kSampleRecords + 1);
    // Call i must report i records done, which covers the opening call with 0, the order, and the
    // lack of gaps or repeats at once.
    for (std::size_t i = 0; i < watch.calls.size(); ++i) {
        EXPECT_EQ(watch.calls[i].done, i);
        EXPECT_EQ(watch.calls[i].total, kSampleRecords);
        EXPECT_EQ(watch.calls[i].bytesTotal, 6688u);
    }
    EXPECT_EQ(watch.calls.back().bytesDone, 6688u);
    // Erase, every record, the version; the link stays open for more.
    EXPECT_EQ(vellix_simulation_request_count(0), kSampleRecords + 2);
    // Equal to the requests sent, so the device refused none of the 424.
    EXPECT_EQ(vellix_simulation_accepted_count(0), kSampleRecords + 2);
    // Filled with 9s so that a call that succeeds without writing the buffer is caught. It comes
    // after the counts above because it sends a request of its own.
    unsigned char v[3] = {9, 9, 9};
    EXPECT_EQ(vellix_version(s, v), VELLIX_OK);
    EXPECT_EQ(std::vector<unsigned char>(v, v + 3), (std::vector<unsigned char>{1, 2, 0}));
}

TEST_F(FlashApi, PackedAndWindowedFlashesLeaveTheSameImage) {
    // No overlap, a middle value and the widest tried here; 17 is refused as an argument elsewhere
    // in these tests.
    for (const unsigned int window : {1u, 4u, 16u}) {
        SCOPED_TRACE(window);
        // Without a fresh device the second and third rounds would start with the sample already
        // in place, and the image check would prove little.
        vellix_simulation_reset();
        Sample file(VELLIX_LOAD_PACK);
        // Fewer than 211 records must carry the same 6688 bytes.
        EXPECT_LT(vellix_file_record_count(file), kSampleRecords / 2) << "packed into full frames";
        EXPECT_EQ(vellix_file_data_bytes(file), 6688u);
        Session s;
        ASSERT_EQ(vellix_set_window(s, window), VELLIX_OK);
        ASSERT_EQ(vellix_open(s, nullptr, 0, 0), VELLIX_OK);
        ASSERT_EQ(vellix_flash(s, file, 0, nullptr, nullptr), VELLIX_OK) << s.message();
        EXPECT_EQ(vellix_records_acknowledged(s), vellix_file_record_count(file));
        EXPECT_EQ(flashOf(0), sampleFlash());
    }
}

// The device is blank after the reset, so leaving out the erase still gives the exact image. What
// shows that no erase was sent is the request count, 423 where a normal flash makes 424.
TEST_F(FlashApi, AFlashWithoutEraseProgramsOverWhatIsThere) {
    Sample file;
    Session s;
    ASSERT_EQ(vellix_open(s, nullptr, 0, 0), VELLIX_OK);
    ASSERT_EQ(vellix_flash(s, file, VELLIX_FLASH_NO_ERASE, nullptr, nullptr), VELLIX_OK);
    EXPECT_EQ(vellix_simulation_request_count(0), kSampleRecords + 1);  // records and the version
    EXPECT_EQ(flashOf(0), sampleFlash());
}

TEST_F(FlashApi, RunStartsTheApplicationAndTheSessionLetsTheDeviceGo) {
    Sample file;
    Session s;
    ASSERT_EQ(vellix_open(s, nullptr, 0, 0), VELLIX_OK);
    ASSERT_EQ(vellix_flash(s, file, VELLIX_FLASH_RUN, nullptr, nullptr), VELLIX_OK) << s.message();
    // The flag lives in the bootloader's state and not in its HID interface, so it can still be
    // read once the device has left the bus.
    EXPECT_EQ(vellix_simulation_jumped(0), 1);
    EXPECT_EQ(vellix_simulation_present(0), 0);
    // The session gave the device up by itself, with no close call, which is why the handle count
    // is 0 while the session is still alive.
    EXPECT_STREQ(vellix_open_path(s), "");
    EXPECT_EQ(vellix_simulation_open_handles(), 0u);
    EXPECT_EQ(vellix_erase(s), VELLIX_NO_DEVICE) << s.message();

    // Back in its bootloader: run alone does the same.
    ASSERT_EQ(vellix_simulation_plug(0), VELLIX_OK);
    // Plugging in cleared the jumped flag and attached the interface under its old path, so the
    // same session finds it again.
    ASSERT_EQ(vellix_open(s, nullptr, 0, 0), VELLIX_OK);
    EXPECT_EQ(vellix_run(s), VELLIX_OK) << s.message();
    EXPECT_EQ(vellix_simulation_present(0), 0);
    // No device is open here either, so this shows that the null buffer is rejected first; the
    // same call with a real buffer reports the missing device.
    EXPECT_EQ(vellix_version(s, nullptr), VELLIX_INVALID_ARGUMENT);
    unsigned char v[3];
    EXPECT_EQ(vellix_version(s, v), VELLIX_NO_DEVICE);
}

// ---- a flash that stops ---------------------------------------------------------

TEST_F(FlashApi, ARefusedRecordIsNamedWithTheLastAcknowledged) {
    Sample file;
    Session s;
    ASSERT_EQ(vellix_open(s, nullptr, 0, 0), VELLIX_OK);
    // The count starts from the records seen when the fault is set. None have been sent yet, so 7
    // means the seventh record of the flash below.
    ASSERT_EQ(vellix_simulation_set_fault(0, VELLIX_FAULT_REFUSE_RECORD, 7), VELLIX_OK);
    Watch watch;
    EXPECT_EQ(vellix_flash(s, file, 0, &Watch::progress, &watch), VELLIX_REFUSED);
    const std::string m = s.message();
    // Record and line numbers agree because the sample is loaded unpacked, with one record on each
    // line.
    EXPECT_NE(m.find("the device refused record 7 (" VELLIX_SAMPLE_HEX ":7): its reply was 01 15 03"), std::string::npos) << m;
    EXPECT_NE(m.find("last acknowledged: record 6 (" VELLIX_SAMPLE_HEX ":6)"), std::string::npos) << m;
    EXPECT_EQ(vellix_records_acknowledged(s), 6u);
    EXPECT_EQ(vellix_failed_line(s), 7u);
    EXPECT_EQ(watch.calls.back().done, 6u);
    // One erase and seven records make 8. The version request that ends a good flash is not among
    // them.
    EXPECT_EQ(vellix_simulation_request_count(0), 1u + 7u) << "nothing after the refusal";
    // The link is fine: the device answers the next command.
    unsigned char v[3];
    // The refusal was a proper reply and no other request was in flight, so request and reply
    // still pair up.
    EXPECT_EQ(vellix_version(s, v), VELLIX_OK) << s.message();
}

// With requests in flight, the replies to those after a refused one are
// still on their way when the flash stops; taken for the next command's,
// an acknowledgement of a record reads as a version reply that does not
// decode. The session opens the device afresh instead.
TEST_F(FlashApi, ARefusalWithRequestsInFlightLeavesNoLateReplyForTheNextCommand) {
    Sample file;
    Session s;
    // Up to four requests may be unanswered at once, so others can already be under way when
    // record 10 is refused.
    ASSERT_EQ(vellix_set_window(s, 4), VELLIX_OK);
    ASSERT_EQ(vellix_open(s, nullptr, 0, 0), VELLIX_OK);
    ASSERT_EQ(vellix_simulation_set_fault(0, VELLIX_FAULT_REFUSE_RECORD, 10), VELLIX_OK);
    EXPECT_EQ(vellix_flash(s, file, 0, nullptr, nullptr), VELLIX_REFUSED);
    EXPECT_NE(s.message().find("uncertain"), std::string::npos) << s.message();
    // Past the last drain every record is in doubt, the refused one among them.
    const std::string since = "records " + std::to_string(vellix_records_acknowledged(s) + 1) + " to ";
    EXPECT_NE(s.message().find(since), std::string::npos) << s.message();
    // Strictly below 10, since the refused record itself may not be counted as acknowledged.
    EXPECT_LT(vellix_records_acknowledged(s), 10u);
    unsigned char v[3] = {9, 9, 9};
    EXPECT_EQ(vellix_version(s, v), VELLIX_OK) << s.message();
    EXPECT_EQ(std::vector<unsigned char>(v, v + 3), (std::vector<unsigned char>{1, 2, 0}));
    // And a whole flash after it goes through.
    ASSERT_EQ(vellix_flash(s, file, 0, nullptr, nullptr), VELLIX_OK) << s.message();
    // The erase at the start of the second flash removes what the stopped one had programmed, so
    // the whole flash can be compared.
    EXPECT_EQ(flashOf(0), sampleFlash());
}

// An erase that runs out of its limit still answers later. With a reply
// limit shorter than that delay, a retry under a longer erase limit must not
// take the old erase reply for its own, or every reply after it is matched
// one request off: a refusal would be named wrongly, pass for success, or
// leave an unprogrammed record counted as acknowledged.
TEST_F(FlashApi, ALateEraseReplyIsNeverTakenForALaterRequest) {
    // One retry after a timed-out erase: what the device refuses, the result expected, and how
    // many records must count as acknowledged. For a refusal of record n that is n - 1.
    struct Case {
        const char* name;
        unsigned int refuse;  // the record the device refuses on the retry; 0: none
        vellix_result result;
        unsigned int acknowledged;
    };
    const Case cases[] = {
        {"the device takes every request", 0, VELLIX_OK, kSampleRecords},
        {"it refuses the end-of-file record", kSampleRecords, VELLIX_REFUSED, kSampleRecords - 1},
        {"it refuses record 100", 100, VELLIX_REFUSED, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a device whose old erase reply and fault are gone.
        ASSERT_EQ(vellix_simulation_reset(), VELLIX_OK);
        Sample file;
        Session s;
        ASSERT_EQ(vellix_open(s, nullptr, 0, 0), VELLIX_OK);
        // The simulated erase answers after 40 ms.
        ASSERT_EQ(vellix_set_timeouts(s, 5, 20, 1000), VELLIX_OK);
        // The limit is 20 ms and the reply comes after 40, so about 20 ms later it is still on its
        // way.
        ASSERT_EQ(vellix_erase(s), VELLIX_TIMED_OUT) << s.message();
        // The reply limit stays at 5 ms, shorter than the 20 ms still outstanding. Waiting one
        // reply limit would therefore not outlast the old reply, while the new erase limit of 1000
        // ms is long enough to pick it up by mistake.
        ASSERT_EQ(vellix_set_timeouts(s, 5, 1000, 1000), VELLIX_OK);
        if (c.refuse != 0) {
            ASSERT_EQ(vellix_simulation_set_fault(0, VELLIX_FAULT_REFUSE_RECORD, c.refuse), VELLIX_OK);
        }
        EXPECT_EQ(vellix_flash(s, file, 0, nullptr, nullptr), c.result) << s.message();
        const std::string m = s.message();
        EXPECT_EQ(vellix_records_acknowledged(s), c.acknowledged) << m;
        if (c.refuse == 0) {
            EXPECT_EQ(flashOf(0), sampleFlash());
            // The checks below read the text of a refusal, which a good flash does not have.
            continue;
        }
        const std::string n = std::to_string(c.refuse);
        // Naming the exact record is what shows the replies are matched rightly: one stale reply
        // in the queue would move the refusal to a neighbouring record.
        const std::string refused = "the device refused record " + n + " (" VELLIX_SAMPLE_HEX ":" + n + "): its reply was 01 15 03";
        EXPECT_NE(m.find(refused), std::string::npos) << m;
        const std::string before = std::to_string(c.refuse - 1);
        EXPECT_NE(m.find("last acknowledged: record " + before + " (" VELLIX_SAMPLE_HEX ":" + before + ")"), std::string::npos) << m;
        EXPECT_EQ(vellix_failed_line(s), c.refuse);
    }
    // Record 100 (line 100, 16 bytes at 0xF620) was refused: nothing of it is programmed.
    unsigned char at100[16];
    // Reads what the last case of the loop left on device 0, since the reset comes at the start of
    // a case. The case that refuses record 100 must therefore stay last.
    ASSERT_EQ(vellix_simulation_read_flash(0, 0xF620, at100, sizeof at100), sizeof at100);
    EXPECT_TRUE(std::all_of(std::begin(at100), std::end(at100), [](unsigned char b) { return b == 0xFF; }));
}

TEST_F(FlashApi, ADeviceThatVanishesIsNoDevice) {
    Sample file;
    Session s;
    ASSERT_EQ(vellix_open(s, nullptr, 0, 0), VELLIX_OK);
    // The device takes five records and is gone for the sixth, so 5 is the last number the session
    // can vouch for.
    ASSERT_EQ(vellix_simulation_set_fault(0, VELLIX_FAULT_UNPLUG_AFTER, 5), VELLIX_OK);
    EXPECT_EQ(vellix_flash(s, file, 0, nullptr, nullptr), VELLIX_NO_DEVICE);
    const std::string m = s.message();
    EXPECT_NE(m.find("the device went away during record 6"), std::string::npos) << m;
    EXPECT_NE(m.find("last acknowledged: record 5"), std::string::npos) << m;
    EXPECT_NE(m.find("flash again from the start"), std::string::npos) << m;
    EXPECT_EQ(vellix_records_acknowledged(s), 5u);
    // The session has already let the lost device go: a further command reports no device instead
    // of a failed transfer, and the open path is empty.
    EXPECT_EQ(vellix_erase(s), VELLIX_NO_DEVICE) << s.message();
    EXPECT_STREQ(vellix_open_path(s), "");
    // Plugged in again, it is found again, with what it had.
    ASSERT_EQ(vellix_simulation_plug(0), VELLIX_OK);
    // Unplugging keeps the device's path and its memory, so this open finds the same device with a
    // partial image in it.
    ASSERT_EQ(vellix_open(s, nullptr, 0, 0), VELLIX_OK);
    ASSERT_EQ(vellix_flash(s, file, 0, nullptr, nullptr), VELLIX_OK) << s.message();
    EXPECT_EQ(flashOf(0), sampleFlash());
}

TEST_F(FlashApi, ASilentDeviceTimesOutAfterTheSessionsOwnLimit) {
    Sample file;
    Session s;
    // 250 ms is the limit for a record's reply and 1500 ms the one for an erase; the messages
    // below give them as 0.25 s and 1.5 s.
    ASSERT_EQ(vellix_set_timeouts(s, 250, 1500, 100), VELLIX_OK);
    ASSERT_EQ(vellix_open(s, nullptr, 0, 0), VELLIX_OK);
    ASSERT_EQ(vellix_simulation_set_fault(0, VELLIX_FAULT_SILENT_AFTER, 3), VELLIX_OK);
    EXPECT_EQ(vellix_flash(s, file, 0, nullptr, nullptr), VELLIX_TIMED_OUT);
    EXPECT_NE(s.message().find("record 4 (" VELLIX_SAMPLE_HEX ":4) failed: no reply within 0.25 s"), std::string::npos)
        << s.message();
    EXPECT_EQ(vellix_records_acknowledged(s), 3u);
    // Silent from now on for every request, and not just after a number of records, so the erase
    // has to run into its own longer limit.
    ASSERT_EQ(vellix_simulation_set_fault(0, VELLIX_FAULT_SILENT, 1), VELLIX_OK);
    EXPECT_EQ(vellix_erase(s), VELLIX_TIMED_OUT);
    EXPECT_NE(s.message().find("the erase failed: no reply within 1.5 s"), std::string::npos) << s.message();
    // A limit of 0 is out of range, and so is 86,400,001 ms, one millisecond more than 24 hours.
    EXPECT_EQ(vellix_set_timeouts(s, 0, 1, 1), VELLIX_INVALID_ARGUMENT);
    EXPECT_EQ(vellix_set_timeouts(s, 1, 86'400'001, 1), VELLIX_INVALID_ARGUMENT);
}

TEST_F(FlashApi, FailedTransfersCarryTheSystemsCode) {
    Session s;
    ASSERT_EQ(vellix_open(s, nullptr, 0, 0), VELLIX_OK);
    // Set once the device is open, so the open itself succeeds. The large count keeps writes
    // failing until it is set back to 0 below.
    ASSERT_EQ(vellix_simulation_set_fault(0, VELLIX_FAULT_WRITE_FAILURES, 1000), VELLIX_OK);
    EXPECT_EQ(vellix_erase(s), VELLIX_TRANSFER_FAILED);
    EXPECT_NE(s.message().find(std::string("the erase failed: writing the request failed (") + kFailedTransfer + ")"),
              std::string::npos)
        << s.message();
    // After each the device is opened afresh, and answers.
    ASSERT_EQ(vellix_simulation_set_fault(0, VELLIX_FAULT_WRITE_FAILURES, 0), VELLIX_OK);
    EXPECT_EQ(vellix_erase(s), VELLIX_OK) << s.message();
    // A single failure this time: it is used up by the next erase, and the one after succeeds
    // without the fault being cleared.
    ASSERT_EQ(vellix_simulation_set_fault(0, VELLIX_FAULT_READ_FAILURES, 1), VELLIX_OK);
    EXPECT_EQ(vellix_erase(s), VELLIX_TRANSFER_FAILED);
    EXPECT_NE(s.message().find(std::string("reading the reply failed (") + kFailedTransfer + ")"), std::string::npos)
        << s.message();
    EXPECT_EQ(vellix_erase(s), VELLIX_OK) << s.message();
}

// ---- cancel ------------------------------------------------------------------------

TEST_F(FlashApi, ACancelFromAnotherThreadStopsTheFlashBetweenRecords) {
    Sample file;
    Session s;
    ASSERT_EQ(vellix_open(s, nullptr, 0, 0), VELLIX_OK);
    Watch watch;
    watch.at = 50;
    // Joining inside the callback makes the outcome exact: the flag is set before the callback
    // returns, so the flash stops before record 51. It also shows that a cancel does not wait for
    // the system's lock, which this flash is holding; if it did, the join would not return.
    watch.act = [&] {
        std::thread other([&] { EXPECT_EQ(vellix_cancel(s, 1), VELLIX_OK); });
        other.join();
    };
    EXPECT_EQ(vellix_flash(s, file, 0, &Watch::progress, &watch), VELLIX_CANCELLED);
    EXPECT_NE(s.message().find("cancelled before record 51"), std::string::npos) << s.message();
    EXPECT_NE(s.message().find("last acknowledged: record 50"), std::string::npos) << s.message();
    EXPECT_EQ(vellix_records_acknowledged(s), 50u);
    EXPECT_EQ(vellix_simulation_request_count(0), 1u + 50u) << "nothing sent after the cancel";

    // The flag stays set until it is cleared.
    EXPECT_EQ(vellix_erase(s), VELLIX_CANCELLED);
    // Still the erase and the 50 records: a command on a cancelled session sends nothing.
    EXPECT_EQ(vellix_simulation_request_count(0), 51u);
    ASSERT_EQ(vellix_cancel(s, 0), VELLIX_OK);
    EXPECT_EQ(vellix_erase(s), VELLIX_OK) << s.message();
    EXPECT_EQ(vellix_cancel(nullptr, 1), VELLIX_INVALID_ARGUMENT);
}

TEST_F(FlashApi, ACancelEndsTheWaitForADevice) {
    Session s;
    ASSERT_EQ(vellix_simulation_set_devices(0), VELLIX_OK);
    // Set before the open starts, so the wait has to look at the flag and not just at the devices.
    // The limit of 3,600,000 ms is an hour of simulated time.
    ASSERT_EQ(vellix_cancel(s, 1), VELLIX_OK);
    EXPECT_EQ(vellix_open(s, nullptr, 3'600'000, 0), VELLIX_CANCELLED);
    EXPECT_EQ(s.message(), "cancelled while waiting for a device");
}

// ---- devices -----------------------------------------------------------------------

TEST_F(FlashApi, ListsTheDevicesWithTheirPortsAndOpensOneByPath) {
    ASSERT_EQ(vellix_simulation_set_devices(3), VELLIX_OK);
    Session s;
    unsigned int count = 0;
    ASSERT_EQ(vellix_list(s, &count), VELLIX_OK);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(s.message(), "3 devices 04D8:003C present");
    // A set, so that its size shows the three paths to be distinct.
    std::set<std::string> paths;
    for (unsigned int i = 0; i < count; ++i) {
        paths.insert(vellix_device_path(s, i));
        EXPECT_EQ(std::string(vellix_device_port(s, i)), portOf(i)) << "in the system's own form";
    }
    EXPECT_EQ(paths.size(), 3u);
    // Index 3 is one past the end of the list and gives a null pointer, not an empty string.
    EXPECT_EQ(vellix_device_path(s, 3), nullptr);
    EXPECT_EQ(vellix_device_port(s, 3), nullptr);

    // Without a path and without the flag for the first one, the session refuses to pick between
    // devices.
    EXPECT_EQ(vellix_open(s, nullptr, 0, 0), VELLIX_SEVERAL_DEVICES);
    EXPECT_NE(s.message().find("3 devices 04D8:003C are present"), std::string::npos) << s.message();
    // By path: that one, and no other, is flashed.
    const std::string second = vellix_device_path(s, 1);
    ASSERT_EQ(vellix_open(s, second.c_str(), 0, 0), VELLIX_OK) << s.message();
    EXPECT_EQ(vellix_open_path(s), second);
    ASSERT_EQ(vellix_list(s, &count), VELLIX_OK) << "listing leaves the open device open";
    Sample file;
    // Flashes without another open, which shows that the listing left the device usable.
    ASSERT_EQ(vellix_flash(s, file, 0, nullptr, nullptr), VELLIX_OK) << s.message();
    // Device 1 holds the sample while its neighbours are checked for blankness: the path, not the
    // order on the bus, decided.
    EXPECT_EQ(flashOf(1), sampleFlash());
    EXPECT_TRUE(blank(0));
    EXPECT_TRUE(blank(2));
    // The first of several, when asked for.
    ASSERT_EQ(vellix_open(s, nullptr, 0, VELLIX_OPEN_FIRST), VELLIX_OK);
    EXPECT_EQ(vellix_open_path(s), std::string(vellix_device_path(s, 0)));
    EXPECT_EQ(vellix_open(s, kAbsentPath, 0, 0), VELLIX_NO_DEVICE);
    // The device opened just before is let go even though the new open failed, so a failed open
    // leaves nothing open.
    EXPECT_STREQ(vellix_open_path(s), "");
}

TEST_F(FlashApi, WaitsForADeviceThatIsStillEnumerating) {
    Session s;
    // Unplugs the device now and plugs it in again 3000 ms later on the simulated clock. The first
    // open waits until about 1000 ms and gives up; the second may wait until about 6000 ms and so
    // passes the moment it appears.
    ASSERT_EQ(vellix_simulation_set_fault(0, VELLIX_FAULT_APPEAR_AFTER_MS, 3000), VELLIX_OK);
    EXPECT_EQ(vellix_open(s, nullptr, 1000, 0), VELLIX_NO_DEVICE);
    EXPECT_EQ(s.message(), "no device 04D8:003C appeared within 1 s");
    EXPECT_EQ(vellix_open(s, nullptr, 5000, 0), VELLIX_OK) << s.message();
}

TEST_F(FlashApi, APresentDeviceThatCannotBeOpenedIsNotAccessible) {
    Session s;
    ASSERT_EQ(vellix_simulation_set_fault(0, VELLIX_FAULT_INACCESSIBLE, 1), VELLIX_OK);
    // Starts at 7 so that the 0 expected below must have been written by the call.
    unsigned int count = 7;
    EXPECT_EQ(vellix_list(s, &count), VELLIX_NOT_ACCESSIBLE);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(vellix_open(s, nullptr, 0, 0), VELLIX_NOT_ACCESSIBLE);
    EXPECT_NE(s.message().find("present but this process may not open it"), std::string::npos) << s.message();
    // Setting or clearing this fault plugs the device in again as a fresh interface whose opens
    // count from 1.
    ASSERT_EQ(vellix_simulation_set_fault(0, VELLIX_FAULT_INACCESSIBLE, 0), VELLIX_OK);
    EXPECT_EQ(vellix_open(s, nullptr, 0, 0), VELLIX_OK) << s.message();
}

// ---- files ----------------------------------------------------------------------------

std::string record(unsigned int address, unsigned int type, const std::vector<std::uint8_t>& data) {
    // Builds one Intel HEX line. The checksum is the two's complement of the low byte of the sum
    // over length, both address bytes, type and data. For address 0, type 4 and data 00 01 the sum
    // is 2 + 4 + 1 = 7, so the line ends in F9.
    unsigned int sum = static_cast<unsigned int>(data.size()) + (address >> 8) + (address & 0xFF) + type;
    // Room for the longest piece, the nine characters of colon, length, address and type with
    // their terminator, as long as the address fits 16 bits and the data 255 bytes.
    char b[16];
    std::snprintf(b, sizeof b, ":%02X%04X%02X", static_cast<unsigned>(data.size()), address, type);
    std::string out = b;
    for (std::uint8_t d : data) {
        std::snprintf(b, sizeof b, "%02X", d);
        out += b;
        sum += d;
    }
    // The outer mask matters when the low byte of the sum is 0: 0x100 - 0 is 0x100, which has to
    // print as 00 and not as three digits.
    std::snprintf(b, sizeof b, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
    return out + b;
}

TEST_F(FlashApi, FileErrorsComeOneByOneWithTheirLines) {
    File f;
    std::string text;
    // The bytes add up to 4 + 1 + 2 + 3 + 4 = 14, or 0x0E, so the right checksum is F2 and F3 is
    // one off.
    for (unsigned int i = 0; i < 25; ++i) text += ":0400000001020304F3\n";  // every checksum wrong
    text += ":00000001FF\n";
    EXPECT_EQ(vellix_file_load_text(f, text.data(), text.size(), 0), VELLIX_INVALID_FILE);
    EXPECT_EQ(vellix_file_error_total(f), 25u);
    // The total counts all 25 errors, but the first 20 are kept for reading one by one. Index 20
    // is therefore refused below, although more errors were found.
    ASSERT_EQ(vellix_file_error_count(f), 20u);
    for (unsigned int i = 0; i < 20; ++i) {
        unsigned int line = 0;
        const char* reason = nullptr;
        ASSERT_EQ(vellix_file_error(f, i, &line, &reason), VELLIX_OK);
        EXPECT_EQ(line, i + 1);
        EXPECT_NE(std::string(reason).find("checksum"), std::string::npos) << reason;
    }
    EXPECT_EQ(vellix_file_error(f, 20, nullptr, nullptr), VELLIX_INVALID_ARGUMENT);
    EXPECT_NE(f.message().find("the text is not a valid Intel HEX file for this device (25 errors); the first: the text:1:"),
              std::string::npos)
        << f.message();
    EXPECT_EQ(vellix_file_record_count(f), 0u);

    // A failed load leaves no file behind, whatever was loaded before.
    const std::string sample = readText(VELLIX_SAMPLE_HEX);
    ASSERT_EQ(vellix_file_load_text(f, sample.data(), sample.size(), 0), VELLIX_OK);
    EXPECT_EQ(vellix_file_record_count(f), kSampleRecords);
    // Passes three characters, a record cut off after its length, so the load fails at once and
    // must still drop the sample loaded just before.
    EXPECT_EQ(vellix_file_load_text(f, text.data(), 3, 0), VELLIX_INVALID_FILE);
    EXPECT_EQ(vellix_file_record_count(f), 0u);
    Session s;
    ASSERT_EQ(vellix_open(s, nullptr, 0, 0), VELLIX_OK);
    EXPECT_EQ(vellix_flash(s, f, 0, nullptr, nullptr), VELLIX_INVALID_FILE);
    // The flash is refused before the erase; otherwise an unusable file would cost the device its
    // contents.
    EXPECT_EQ(vellix_simulation_request_count(0), 0u);
}

TEST_F(FlashApi, AnotherKindOfFileIsNamedAsWhatItIs) {
    struct Case {
        const char* name;
        // A std::string with its length given, because some of these texts hold zero bytes that
        // would end a C string early.
        std::string text;
        const char* words;
    };
    // The ELF literal is split after \x7f because E is a hex digit too and would be read as part
    // of the escape.
    const std::vector<Case> cases = {
        {"ELF", std::string("\x7f" "ELF\x01\x01\x01", 7) + std::string(64, '\0'), "an ELF file"},
        {"S-records", "S00600004844521B\nS1130000285F245F2212226A000424290008237C2A\n", "S-record"},
        {"PNG", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, '\0'), "binary data"},
        {"byte-order mark", "\xEF\xBB\xBF:00000001FF\n", "byte-order mark"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        File f;
        EXPECT_EQ(vellix_file_load_text(f, c.text.data(), c.text.size(), 0), VELLIX_INVALID_FILE);
        EXPECT_NE(f.message().find(c.words), std::string::npos) << f.message();
        EXPECT_EQ(vellix_file_error_count(f), 0u) << "one sentence, not a line of errors for each line";
    }
}

TEST_F(FlashApi, TheMemoryMapRefusesDataOutsideIt) {
    File f;
    // Allows 0x10000 to 0x10FFF.
    ASSERT_EQ(vellix_file_set_memory_map(f, 0x10000, 0x1000), VELLIX_OK);
    const std::string text = record(0, 0x04, {0x00, 0x01}) + record(0x0FFE, 0, {1, 2, 3, 4}) + ":00000001FF\n";
    EXPECT_EQ(vellix_file_load_text(f, text.data(), text.size(), 0), VELLIX_INVALID_FILE);
    ASSERT_EQ(vellix_file_error_count(f), 1u);
    unsigned int line = 0;
    ASSERT_EQ(vellix_file_error(f, 0, &line, nullptr), VELLIX_OK);
    EXPECT_EQ(line, 2u);
    // A size of 0 lifts the limit, and the same text then loads.
    EXPECT_EQ(vellix_file_set_memory_map(f, 0, 0), VELLIX_OK);
    EXPECT_EQ(vellix_file_load_text(f, text.data(), text.size(), 0), VELLIX_OK) << f.message();
    // Two bytes from 0xFFFFFFFF would pass the end of the 32-bit address space; one byte ends
    // exactly on it.
    EXPECT_EQ(vellix_file_set_memory_map(f, 0xFFFFFFFF, 2), VELLIX_INVALID_ARGUMENT);
    EXPECT_EQ(vellix_file_set_memory_map(f, 0xFFFFFFFF, 1), VELLIX_OK);
}

TEST_F(FlashApi, OnlyARegularFileWithDataIsLoaded) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char folder[] = "/tmp/vellix-api-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder;
    const std::string fifo = dir + "/pipe.hex";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string empty = dir + "/empty.hex";
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is loaded. It holds a valid end-of-file record and no data.
    std::ofstream(empty) << ":00000001FF\n";
    struct Case {
        std::string path;
        const char* says;
    };
    const Case cases[] = {
        {dir, "is a directory"},
        {fifo, "is not a regular file"},  // refused without waiting for a writer
        {dir + "/missing.hex", "cannot open"},
        {empty, "holds no data; nothing to flash"},
    };
    for (const Case& c : cases) {
        File f;
        EXPECT_EQ(vellix_file_load(f, c.path.c_str(), 0), VELLIX_INVALID_FILE) << c.path;
        EXPECT_NE(f.message().find(c.says), std::string::npos) << f.message();
    }
    File f;
    EXPECT_EQ(vellix_file_load(f, nullptr, 0), VELLIX_INVALID_ARGUMENT);
    // 0x80 is not a load flag, and an unknown one is refused rather than ignored.
    EXPECT_EQ(vellix_file_load(f, VELLIX_SAMPLE_HEX, 0x80), VELLIX_INVALID_ARGUMENT);
    EXPECT_EQ(vellix_file_load(nullptr, VELLIX_SAMPLE_HEX, 0), VELLIX_INVALID_ARGUMENT);
    EXPECT_EQ(vellix_file_load_text(f, nullptr, 1, 0), VELLIX_INVALID_ARGUMENT);
    // The folder has to be emptied first, since rmdir removes empty directories only.
    std::remove(fifo.c_str());
    std::remove(empty.c_str());
    rmdir(folder);
}

// ---- every result, and the calls' own rules ---------------------------------------------

TEST_F(FlashApi, EveryResultCodeIsReachable) {
    // A way to provoke one result code, given a fresh session and a file that already holds the
    // sample.
    struct Case {
        const char* name;
        vellix_result want;
        std::function<vellix_result(vellix_session*, vellix_file*)> run;
    };
    // Opens the device and then runs the rest. If the open fails its code becomes the case's
    // result, so the mismatch shows the real cause.
    const auto opened = [](vellix_session* s, std::function<vellix_result()> then) {
        const vellix_result r = vellix_open(s, nullptr, 0, 0);
        return r != VELLIX_OK ? r : then();
    };
    const std::vector<Case> cases = {
        {"a flash", VELLIX_OK, [&](vellix_session* s, vellix_file* f) {
             return opened(s, [&] { return vellix_flash(s, f, 0, nullptr, nullptr); });
         }},
        {"a refused record", VELLIX_REFUSED, [&](vellix_session* s, vellix_file* f) {
             vellix_simulation_set_fault(0, VELLIX_FAULT_REFUSE_RECORD, 1);
             return opened(s, [&] { return vellix_flash(s, f, 0, nullptr, nullptr); });
         }},
        {"no device", VELLIX_NO_DEVICE, [](vellix_session* s, vellix_file*) {
             vellix_simulation_set_devices(0);
             return vellix_open(s, nullptr, 0, 0);
         }},
        {"no device open", VELLIX_NO_DEVICE, [](vellix_session* s, vellix_file*) { return vellix_erase(s); }},
        {"an inaccessible device", VELLIX_NOT_ACCESSIBLE, [](vellix_session* s, vellix_file*) {
             vellix_simulation_set_fault(0, VELLIX_FAULT_INACCESSIBLE, 1);
             return vellix_open(s, nullptr, 0, 0);
         }},
        {"failing writes", VELLIX_TRANSFER_FAILED, [&](vellix_session* s, vellix_file*) {
             return opened(s, [&] {
                 // Set after the open, so that the erase is what meets the failing writes.
                 vellix_simulation_set_fault(0, VELLIX_FAULT_WRITE_FAILURES, 1000);
                 return vellix_erase(s);
             });
         }},
        {"a lost reply", VELLIX_TIMED_OUT, [&](vellix_session* s, vellix_file*) {
             return opened(s, [&] {
                 // The device does the erase but one reply is lost, so the session waits until its
                 // limit runs out.
                 vellix_simulation_set_fault(0, VELLIX_FAULT_DROP_REPLIES, 1);
                 return vellix_erase(s);
             });
         }},
        {"a cancel", VELLIX_CANCELLED, [&](vellix_session* s, vellix_file* f) {
             return opened(s, [&] {
                 vellix_cancel(s, 1);
                 return vellix_flash(s, f, 0, nullptr, nullptr);
             });
         }},
        {"a file not loaded", VELLIX_INVALID_FILE, [&](vellix_session* s, vellix_file*) {
             // Shadows the loaded sample with a handle that holds no file; it lives until the
             // flash inside has returned.
             File empty;
             return opened(s, [&] { return vellix_flash(s, empty, 0, nullptr, nullptr); });
         }},
        {"a window of 17", VELLIX_INVALID_ARGUMENT, [](vellix_session* s, vellix_file*) { return vellix_set_window(s, 17); }},
        {"several devices", VELLIX_SEVERAL_DEVICES, [](vellix_session* s, vellix_file*) {
             vellix_simulation_set_devices(2);
             return vellix_open(s, nullptr, 0, 0);
         }},
        {"another file than the approved one", VELLIX_SHA256_MISMATCH, [](vellix_session*, vellix_file* f) {
             EXPECT_EQ(vellix_file_expect_sha256(f, kSampleSha256Other), VELLIX_OK);
             return vellix_file_load(f, VELLIX_SAMPLE_HEX, 0);
         }},
        {"memory running out", VELLIX_NO_MEMORY, [](vellix_session*, vellix_file* f) {
             vellix_result r = VELLIX_OK;
             // Fails the first allocation made inside the load. The result is carried out through
             // r, as a failure has to come back as a code and not as an exception.
             vellix::test::runsOutAt(0, [&] { r = vellix_file_load(f, VELLIX_SAMPLE_HEX, 0); });
             return r;
         }},
    };
    std::set<int> reached;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the faults and device counts of the case before.
        vellix_simulation_reset();
        Sample file;
        Session s;
        const vellix_result r = c.run(s, file);
        EXPECT_EQ(r, c.want) << vellix_result_text(r) << ": " << s.message() << file.message();
        EXPECT_FALSE(s.message().empty() && file.message().empty());
        reached.insert(r);
    }
    // Relies on the codes being consecutive and on the SHA-256 mismatch being the last. A code
    // added after it needs a new bound here, and a case above.
    for (int code = VELLIX_OK; code <= VELLIX_SHA256_MISMATCH; ++code)
        EXPECT_TRUE(reached.count(code)) << vellix_result_text(code) << " was not reached";
}

TEST_F(FlashApi, OnlyTheApprovedFileLoadsWhenASha256IsExpected) {
    std::string text;
    {
        std::ifstream in(VELLIX_SAMPLE_HEX, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    File f;
    // Hex digits are accepted in either case, while the message prints the digest in lower case.
    std::string upper = kSampleSha256;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_EQ(vellix_file_expect_sha256(f, upper.c_str()), VELLIX_OK) << f.message();
    ASSERT_EQ(vellix_file_load(f, VELLIX_SAMPLE_HEX, 0), VELLIX_OK) << f.message();
    EXPECT_NE(f.message().find(std::string("file SHA-256 ") + kSampleSha256), std::string::npos) << f.message();
    ASSERT_EQ(vellix_file_load_text(f, text.data(), text.size(), 0), VELLIX_OK) << f.message();

    // Another digest: refused before the check, with both digests, and the
    // handle then holds no file; a text given in memory alike.
    ASSERT_EQ(vellix_file_expect_sha256(f, kSampleSha256Other), VELLIX_OK);
    // Both ways of loading must check the digest. The handle held a good file before, so a record
    // count of 0 afterwards shows that it was dropped.
    for (const bool fromText : {false, true}) {
        SCOPED_TRACE(fromText ? "text" : "file");
        const vellix_result r = fromText ? vellix_file_load_text(f, text.data(), text.size(), 0)
                                         : vellix_file_load(f, VELLIX_SAMPLE_HEX, 0);
        EXPECT_EQ(r, VELLIX_SHA256_MISMATCH) << f.message();
        EXPECT_NE(f.message().find(std::string("its SHA-256 is ") + kSampleSha256), std::string::npos) << f.message();
        EXPECT_NE(f.message().find(kSampleSha256Other), std::string::npos) << f.message();
        EXPECT_EQ(vellix_file_record_count(f), 0u);
    }
    // A broken file that is not the approved one is that, above all.
    const std::string broken = ":10000000FF\n";
    // The record announces 16 bytes and carries none, which alone would be an invalid file. The
    // digest is compared first, so the result is the mismatch and no line errors are listed.
    EXPECT_EQ(vellix_file_load_text(f, broken.data(), broken.size(), 0), VELLIX_SHA256_MISMATCH) << f.message();
    EXPECT_EQ(vellix_file_error_count(f), 0u);

    // Text that is no digest changes nothing; NULL forgets the digest.
    for (const char* bad : {"", "84b04e6b", "84b04e6bf707e165cb01645865f2d7d2e2e99f0747dcd1270f61d5c2d7e3f6f4 ",
                            "zz04e6bf707e165cb01645865f2d7d2e2e99f0747dcd1270f61d5c2d7e3f6f4"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(vellix_file_expect_sha256(f, bad), VELLIX_INVALID_ARGUMENT);
        EXPECT_NE(f.message().find("64 hex digits"), std::string::npos) << f.message();
        // Still the mismatch: the digest set earlier stays in force after a bad one is refused.
        // Were it dropped, a typing error would switch the check off.
        EXPECT_EQ(vellix_file_load(f, VELLIX_SAMPLE_HEX, 0), VELLIX_SHA256_MISMATCH) << f.message();
    }
    const std::string runaway(100000, 'a');
    EXPECT_EQ(vellix_file_expect_sha256(f, runaway.c_str()), VELLIX_INVALID_ARGUMENT);
    // The rejected text is 100,000 characters long, so the message may not repeat it in full.
    EXPECT_LT(f.message().size(), 200u);
    EXPECT_EQ(vellix_file_expect_sha256(f, nullptr), VELLIX_OK);
    EXPECT_EQ(vellix_file_load(f, VELLIX_SAMPLE_HEX, 0), VELLIX_OK) << f.message();
    EXPECT_EQ(vellix_file_expect_sha256(nullptr, kSampleSha256), VELLIX_INVALID_ARGUMENT);
}

TEST_F(FlashApi, ResultsHaveNamesAndTheVersionIsTheHeaders) {
    EXPECT_EQ(vellix_api_version(), static_cast<unsigned int>(VELLIX_FLASH_API_VERSION));
    EXPECT_EQ(vellix_api_version() >> 16, static_cast<unsigned int>(VELLIX_FLASH_API_MAJOR));
    EXPECT_STRNE(vellix_library_version(), "");
    std::set<std::string> names;
    for (int code = VELLIX_OK; code <= VELLIX_SHA256_MISMATCH; ++code) names.insert(vellix_result_text(code));
    // A set drops duplicates, so a full count means that every code has a text of its own.
    EXPECT_EQ(names.size(), static_cast<std::size_t>(VELLIX_SHA256_MISMATCH + 1));
    EXPECT_STREQ(vellix_result_text(VELLIX_TIMED_OUT), "timed out");
    EXPECT_STREQ(vellix_result_text(-1), "unknown result");
    EXPECT_STREQ(vellix_result_text(99), "unknown result");
}

TEST_F(FlashApi, NullsUnknownFlagsAndBadPathsAreRefusedWithNothingDone) {
    Session s;
    Sample file;
    EXPECT_EQ(vellix_session_new(nullptr), VELLIX_INVALID_ARGUMENT);
    EXPECT_EQ(vellix_file_new(nullptr), VELLIX_INVALID_ARGUMENT);
    EXPECT_EQ(vellix_open(nullptr, nullptr, 0, 0), VELLIX_INVALID_ARGUMENT);
    // An unknown open flag is refused before a device is looked for, though one is present and
    // would open.
    EXPECT_EQ(vellix_open(s, nullptr, 0, 0x2), VELLIX_INVALID_ARGUMENT);
    EXPECT_EQ(vellix_open(s, "\xC0\xAF", 0, 0), VELLIX_INVALID_ARGUMENT) << "an overlong form is not UTF-8";
    EXPECT_EQ(vellix_open(s, "\xED\xA0\x80", 0, 0), VELLIX_INVALID_ARGUMENT) << "nor is a surrogate";
    EXPECT_EQ(vellix_open(s, "\xE2\x82", 0, 0), VELLIX_INVALID_ARGUMENT) << "nor a form cut short";
    // Overlong paths are refused as an argument and not searched for: 4097 bytes is already too
    // many.
    EXPECT_EQ(vellix_open(s, std::string(4097, 'a').c_str(), 0, 0), VELLIX_INVALID_ARGUMENT);
    EXPECT_EQ(vellix_open(s, "\\\\?\\hid#\xC3\xA9", 0, 0), VELLIX_NO_DEVICE) << "UTF-8, just not there";
    EXPECT_EQ(vellix_set_window(s, 0), VELLIX_INVALID_ARGUMENT);
    EXPECT_EQ(vellix_list(nullptr, nullptr), VELLIX_INVALID_ARGUMENT);
    // The count is optional; the list itself is still made.
    EXPECT_EQ(vellix_list(s, nullptr), VELLIX_OK);
    ASSERT_EQ(vellix_open(s, nullptr, 0, 0), VELLIX_OK);
    EXPECT_EQ(vellix_flash(s, file, 0x4, nullptr, nullptr), VELLIX_INVALID_ARGUMENT);
    // A null file is reported as an invalid file, the same as a handle with nothing loaded, and
    // not as an invalid argument.
    EXPECT_EQ(vellix_flash(s, nullptr, 0, nullptr, nullptr), VELLIX_INVALID_FILE);
    // Neither refused flash reached the device, not even with its erase.
    EXPECT_EQ(vellix_simulation_request_count(0), 0u);
    EXPECT_EQ(vellix_close(s), VELLIX_OK);
    EXPECT_EQ(vellix_simulation_open_handles(), 0u);
    EXPECT_STREQ(vellix_session_message(nullptr), "");
    EXPECT_EQ(vellix_records_acknowledged(nullptr), 0u);
    // Freeing null does nothing, so cleanup code needs no check of its own.
    vellix_session_free(nullptr);
    vellix_file_free(nullptr);
}

// A call on a session while a call runs on it (here from its own progress
// callback) is refused and leaves the running call alone.
TEST_F(FlashApi, ASessionRefusesACallWhileAnotherRunsOnIt) {
    Sample file;
    Session s;
    ASSERT_EQ(vellix_open(s, nullptr, 0, 0), VELLIX_OK);
    Watch watch;
    watch.at = 10;
    std::vector<vellix_result> inner;
    watch.act = [&] {
        // Same thread as the flash, so the recursive system lock lets it through; what refuses it
        // is that the session is busy.
        inner.push_back(vellix_erase(s));
        inner.push_back(vellix_open(s, nullptr, 0, 0));
        inner.push_back(vellix_close(s));
        // The simulated system's own calls are another matter.
        inner.push_back(vellix_simulation_present(0) == 1 ? VELLIX_OK : VELLIX_NO_DEVICE);
    };
    EXPECT_EQ(vellix_flash(s, file, 0, &Watch::progress, &watch), VELLIX_OK) << s.message();
    EXPECT_EQ(inner, (std::vector<vellix_result>{VELLIX_INVALID_ARGUMENT, VELLIX_INVALID_ARGUMENT,
                                                 VELLIX_INVALID_ARGUMENT, VELLIX_OK}));
    EXPECT_NE(s.message().find("flashed 422 records"), std::string::npos) << s.message();
    EXPECT_EQ(flashOf(0), sampleFlash());
}

// ---- a free during a call -----------------------------------------------------

const std::string kDevice0 = devicePath(0);
// A ninth device, which these tests do not plug in, so an open of it can just wait.
const std::string kAbsent = devicePath(8);

// Runs `call` on a thread of its own and holds it inside the library while
// `meanwhile` runs on another: a flash of device 1 on a second session,
// whose progress callback keeps the simulated system's lock (every call of
// the twin takes its turn under it), waits there until the call has begun
// (a probe on `s` is then refused as busy) and runs `meanwhile`. The call
// goes on once that flash has ended. Gives the call's result. The flash of
// device 1 is of `gateFile`, else of the sample.
vellix_result heldInside(vellix_session* s, const std::function<vellix_result()>& call,
                         const std::function<void()>& meanwhile, vellix_file* gateFile = nullptr) {
    Sample sample;
    if (gateFile == nullptr) gateFile = sample;
    Session gate;
    // Needs device 1, so a test must have made at least two devices before calling this.
    EXPECT_EQ(vellix_open(gate, devicePath(1).c_str(), 0, 0), VELLIX_OK) << gate.message();
    vellix_result result = VELLIX_NO_MEMORY;
    // Declared out here so that it can be joined after the gate's flash has ended and released the
    // lock.
    std::thread caller;
    Watch watch;
    watch.at = 5;
    watch.act = [&] {
        // The probe below takes the session briefly, which may refuse this call, so it tries again
        // on an invalid argument. A call whose own result is an invalid argument would thus repeat
        // without end and may not be passed in.
        caller = std::thread([&] {
            // Refused while the probe below holds the session for a moment.
            do result = call();
            while (result == VELLIX_INVALID_ARGUMENT);
        });
        while (vellix_set_window(s, 1) == VELLIX_OK) std::this_thread::yield();
        // By now the call has marked its session busy and waits for the system's lock, which the
        // gate's flash holds; it has sent nothing yet.
        meanwhile();
    };
    EXPECT_EQ(vellix_flash(gate, gateFile, 0, &Watch::progress, &watch), VELLIX_OK) << gate.message();
    // A join inside the callback would deadlock: the caller needs the lock that the callback's
    // flash gives up only on return.
    caller.join();
    return result;
}

struct CallInProgress {
    const char* name;
    bool opened;  // the device open on the session before the call
    std::function<vellix_result(vellix_session*, vellix_file*)> call;
    vellix_result alone;  // its result when nothing comes between
};

// The calls that the tests below interrupt: one that waits, one with many requests and one with a
// single request.
const std::vector<CallInProgress>& callsInProgress() {
    static const std::vector<CallInProgress> calls = {
        {"a wait for a device", false, [](vellix_session* s, vellix_file*) { return vellix_open(s, kAbsent.c_str(), 60000, 0); },
         VELLIX_NO_DEVICE},
        {"a flash", true, [](vellix_session* s, vellix_file* f) { return vellix_flash(s, f, 0, nullptr, nullptr); },
         VELLIX_OK},
        {"an erase", true, [](vellix_session* s, vellix_file*) { return vellix_erase(s); }, VELLIX_OK},
    };
    return calls;
}

// A free from another thread returns at once: the call is cancelled, sends
// nothing more, and frees the session as it returns (closing its device).
TEST_F(FlashApi, AFreeFromAnotherThreadDuringACallIsPutOffToItsEnd) {
    for (const CallInProgress& c : callsInProgress()) {
        SCOPED_TRACE(c.name);
        // Device 0 is for the call under test and device 1 for the flash that holds the lock.
        ASSERT_EQ(vellix_simulation_set_devices(2), VELLIX_OK);
        Sample file;
        // A bare pointer and not the owning wrapper, whose destructor would free the session a
        // second time.
        vellix_session* s = nullptr;
        ASSERT_EQ(vellix_session_new(&s), VELLIX_OK);
        if (c.opened) {
            ASSERT_EQ(vellix_open(s, kDevice0.c_str(), 0, 0), VELLIX_OK);
        }
        bool freed = false;
        const vellix_result r = heldInside(s, [&] { return c.call(s, file); }, [&] {
            vellix_session_free(s);
            freed = true;
        });
        EXPECT_TRUE(freed);
        EXPECT_EQ(r, VELLIX_CANCELLED) << vellix_result_text(r);
        // The free arrived while the call was still waiting for the lock, so not even an erase may
        // have gone out.
        EXPECT_EQ(vellix_simulation_request_count(0), 0u) << "nothing sent after the free";
        EXPECT_EQ(vellix_simulation_open_handles(), 0u) << "the session was freed, its device closed";
    }
}

// A call from another thread meanwhile is refused and leaves the message
// alone; the running call goes on as if nothing had come.
TEST_F(FlashApi, ACallFromAnotherThreadDuringACallIsRefusedAndChangesNothing) {
    for (const CallInProgress& c : callsInProgress()) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(vellix_simulation_set_devices(2), VELLIX_OK);
        Sample file;
        Session s;
        if (c.opened) {
            ASSERT_EQ(vellix_open(s, kDevice0.c_str(), 0, 0), VELLIX_OK);
        }
        std::vector<vellix_result> refused;
        std::string before, after;
        const vellix_result r = heldInside(s, [&] { return c.call(s, file); }, [&] {
            before = s.message();
            unsigned char v[3];
            // Four different calls, evaluated in the order written, each to be refused because the
            // session is busy. The message is read before and after them to show that a refusal
            // does not write to it.
            refused = {vellix_version(s, v), vellix_erase(s), vellix_flash(s, file, 0, nullptr, nullptr),
                       vellix_open(s, nullptr, 0, 0)};
            after = s.message();
        });
        EXPECT_EQ(refused, std::vector<vellix_result>(4, VELLIX_INVALID_ARGUMENT));
        EXPECT_EQ(after, before);
        // Compared with the result the call has when undisturbed, so a refused call may not act as
        // a cancel either.
        EXPECT_EQ(r, c.alone) << s.message();
    }
}

// From the flash's own progress callback: the session is freed as the flash
// returns, cancelled; a file freed there stays whole to the flash's end.
TEST_F(FlashApi, AFreeFromTheProgressCallbackIsPutOffToTheFlashsEnd) {
    {
        Sample file;
        vellix_session* s = nullptr;
        ASSERT_EQ(vellix_session_new(&s), VELLIX_OK);
        ASSERT_EQ(vellix_open(s, nullptr, 0, 0), VELLIX_OK);
        Watch watch;
        watch.at = 10;
        watch.act = [&] {
            // The running flash keeps the session's memory alive, which is why the pointer may
            // still be used on the next lines.
            vellix_session_free(s);
            unsigned char v[3];
            EXPECT_EQ(vellix_version(s, v), VELLIX_INVALID_ARGUMENT) << "a session being freed takes no call";
        };
        EXPECT_EQ(vellix_flash(s, file, 0, &Watch::progress, &watch), VELLIX_CANCELLED);
        // One erase and ten records: the flash notices the free before it sends record 11.
        EXPECT_EQ(vellix_simulation_request_count(0), 1u + 10u) << "nothing sent after the free";
        EXPECT_EQ(vellix_simulation_open_handles(), 0u);
    }
    // Gives the second half a blank device, so that its image check does not rest on the ten
    // records left by the first.
    vellix_simulation_reset();
    {
        vellix_file* file = nullptr;
        ASSERT_EQ(vellix_file_new(&file), VELLIX_OK);
        ASSERT_EQ(vellix_file_load(file, VELLIX_SAMPLE_HEX, 0), VELLIX_OK);
        Session s;
        ASSERT_EQ(vellix_open(s, nullptr, 0, 0), VELLIX_OK);
        Watch watch;
        watch.at = 10;
        watch.act = [&] { vellix_file_free(file); };
        // Unlike freeing the session, freeing the file does not cancel: the flash runs to its end
        // with the whole image.
        EXPECT_EQ(vellix_flash(s, file, 0, &Watch::progress, &watch), VELLIX_OK) << s.message();
        EXPECT_EQ(flashOf(0), sampleFlash());
    }
}

// A file freed by another thread while two sessions flash it: both go on
// with it whole, and the last one frees it.
TEST_F(FlashApi, AFileFreedDuringFlashesIsFreedByTheLastOne) {
    ASSERT_EQ(vellix_simulation_set_devices(2), VELLIX_OK);
    vellix_file* file = nullptr;
    ASSERT_EQ(vellix_file_new(&file), VELLIX_OK);
    ASSERT_EQ(vellix_file_load(file, VELLIX_SAMPLE_HEX, 0), VELLIX_OK);
    Session s;
    ASSERT_EQ(vellix_open(s, kDevice0.c_str(), 0, 0), VELLIX_OK);
    // Device 1's flash of the file is running, and s's is held inside.
    const vellix_result r = heldInside(s, [&] { return vellix_flash(s, file, 0, nullptr, nullptr); },
                                       [&] { vellix_file_free(file); }, file);
    // Passing the file as the gate's file too means that two flashes have it in use when it is
    // freed. The held one goes on after the gate has finished, so the file must outlast the gate's
    // flash.
    EXPECT_EQ(r, VELLIX_OK) << s.message();
    EXPECT_EQ(flashOf(0), sampleFlash());
    EXPECT_EQ(flashOf(1), sampleFlash());
}

TEST_F(FlashApi, TwoSessionsFlashTwoDevicesFromTwoThreads) {
    ASSERT_EQ(vellix_simulation_set_devices(2), VELLIX_OK);
    Sample file;
    Session lister;
    unsigned int count = 0;
    ASSERT_EQ(vellix_list(lister, &count), VELLIX_OK);
    ASSERT_EQ(count, 2u);
    // Copied out before the threads start, so neither of them touches the lister's session.
    const std::string paths[2] = {vellix_device_path(lister, 0), vellix_device_path(lister, 1)};
    // Preset to a failure, so a thread that did not get to its call cannot pass for a success.
    vellix_result results[2] = {VELLIX_NO_MEMORY, VELLIX_NO_MEMORY};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            // One session for each thread, while the file handle is shared by both flashes. The
            // index is captured by value because the loop variable changes while the threads
            // start.
            Session s;
            results[i] = vellix_open(s, paths[i].c_str(), 0, 0);
            if (results[i] == VELLIX_OK) results[i] = vellix_flash(s, file, 0, nullptr, nullptr);
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(results[0], VELLIX_OK);
    EXPECT_EQ(results[1], VELLIX_OK);
    EXPECT_EQ(flashOf(0), sampleFlash());
    EXPECT_EQ(flashOf(1), sampleFlash());
}

// Memory running out at each allocation in turn: every call says so or does
// its work, nothing escapes, and a flash is never good unless the device
// holds the whole file.
TEST_F(FlashApi, MemoryRunningOutAtEveryAllocation) {
    const std::string text = record(0, 0x04, {0x00, 0x00}) + record(0x100, 0, {1, 2, 3, 4, 5, 6, 7, 8}) +
                             record(0x108, 0, {9, 10, 11, 12}) + ":00000001FF\n";
    // Allocation k fails inside `call`, for k = 0, 1, ... until a run needs
    // no more than k; `check` is told whether one failed.
    const auto each = [](const std::function<void()>& prepare, const std::function<vellix_result()>& call,
                         const std::function<void(vellix_result, bool)>& check) {
        // The bound turns a call that keeps failing into a reported failure instead of an endless
        // loop.
        for (long k = 0; k < 100'000; ++k) {
            prepare();
            vellix_result r = VELLIX_OK;
            const bool failed = vellix::test::runsOutAt(k, [&] { r = call(); });
            check(r, failed);
            // The first run without a failure ends the search: each allocation the call makes has
            // by then failed in one of the runs before.
            if (!failed) return;
        }
        ADD_FAILURE() << "no run without a failed allocation";
    };
    vellix_file* f = nullptr;
    each([] {},
         [&] {
             vellix_result r = vellix_file_new(&f);
             // f stays null when the handle could not be made, and the checks that follow then ask
             // a null handle for its record count.
             if (r == VELLIX_OK) r = vellix_file_load_text(f, text.data(), text.size(), 0);
             return r;
         },
         [&](vellix_result r, bool failed) {
             // A failed allocation may cost only the message's text.
             EXPECT_TRUE(r == VELLIX_NO_MEMORY || r == VELLIX_OK) << vellix_result_text(r);
             if (!failed) {
                 EXPECT_EQ(r, VELLIX_OK);
             }
             // Four records are the address record, two of data and the end of file. After a
             // failure the handle must hold none, not the part read so far.
             EXPECT_EQ(vellix_file_record_count(f), r == VELLIX_OK ? 4u : 0u) << "loaded whole or not at all";
             vellix_file_free(f);
             // Back to null, so the next round does not see the freed handle if making a new one
             // fails.
             f = nullptr;
         });
    // Loaded once, outside the failing runs, so the failures below fall on the session's work and
    // not on parsing.
    File loaded;
    ASSERT_EQ(vellix_file_load_text(loaded, text.data(), text.size(), 0), VELLIX_OK);
    vellix_session* s = nullptr;
    each([] { vellix_simulation_reset(); },
         [&] {
             vellix_result r = vellix_session_new(&s);
             if (r == VELLIX_OK) r = vellix_open(s, nullptr, 0, 0);
             if (r == VELLIX_OK) r = vellix_flash(s, loaded, 0, nullptr, nullptr);
             // Still inside the run with failing memory, so closing and freeing must also manage
             // when an allocation fails.
             vellix_session_free(s);
             s = nullptr;
             return r;
         },
         [](vellix_result r, bool failed) {
             unsigned char got[12] = {};
             // Runs after the failing section has ended. Comparing the 12 bytes from 0x100 covers
             // both data records, 8 bytes and then 4.
             const bool whole = vellix_simulation_read_flash(0, 0x100, got, 12) == 12 &&
                                std::vector<unsigned char>(got, got + 12) ==
                                    std::vector<unsigned char>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
             if (!failed) {
                 EXPECT_EQ(r, VELLIX_OK) << vellix_result_text(r);
             }
             // Holds in one direction: a reported success needs the whole image, while a reported
             // failure may still have left all of it on the device.
             if (r == VELLIX_OK) {
                 EXPECT_TRUE(whole) << "good only with the whole file on the device";
             }
             EXPECT_EQ(vellix_simulation_open_handles(), 0u);
         });
}

}  // namespace
