// The simulated HID world: a stand-in for the operating system that the
// simulated backend talks to. It holds the present HID interfaces and the
// devices behind them, a virtual clock, a log of the latest system calls, and
// the faults a test asks for.
//
// The clock counts microseconds, since a device programs a word in a few of
// them; the system's own time limits are in milliseconds, as on Windows.
//
// The world is "the system", so it is one process-wide object (world()),
// reset between tests. Every call from a host runs under its lock (lock();
// the simulated backend takes it). Several host threads, one per device as
// on a production line, each take part in its time (Participant): the clock
// then moves only while every one of them waits in a call, to the earliest
// moment one of them waits for. A thread's own work takes no virtual time,
// and each device keeps its own bus time, as devices on their own ports do.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device/win32/calls.h"
#include "sim/recent_log.h"
#include "sim/usb_timing.h"

namespace vellix::sim {

using Report = std::array<std::uint8_t, 65>;  // report ID, then 64 data bytes
using Packet64 = std::array<std::uint8_t, 64>;
using InterfaceId = std::uint32_t;

// The world answers with Windows' error codes (device/win32/calls.h), so
// that messages read as they would on the real system.

class World;

// What sits behind an interface. It sees every output report that is
// written successfully and answers, if at all, with World::sendInput.
class Device {
public:
    virtual ~Device() = default;
    virtual void onOutputReport(World& world, InterfaceId self, const Report& report) = 0;
    // Under a UsbTiming with flow control: the time (world clock, us) from
    // which the device takes the next output report. 0: at once.
    virtual std::uint64_t busyUntilUs() const { return 0; }
};

// Answers each output report with the next scripted reply, after its delay.
// With the script used up it takes reports and stays silent.
class ScriptedDevice : public Device {
public:
    struct Reply {
        Packet64 data{};
        std::uint64_t delayMs = 0;
    };
    std::deque<Reply> replies;
    std::vector<Report> received;

    void onOutputReport(World& world, InterfaceId self, const Report& report) override;
};

// Faults of one interface. Counters count down as they fire.
struct InterfaceFaults {
    bool detailSizeFails = false;          // the size query reports no size
    std::uint32_t detailSizeOverride = 0;  // nonzero: the size query reports this instead
    bool detailFillFails = false;          // the call that fills the record fails
    bool detailUnterminated = false;       // the path fills the whole buffer, no NUL
    std::vector<std::uint32_t> failingOpens;  // CreateFileW calls on this path, counted from 1, that fail
    bool attributesFail = false;
    std::uint32_t writeFailures = 0;  // this many write attempts fail at once with writeError
    std::uint32_t writeError = kErrorGenFailure;
    std::deque<std::uint32_t> writeErrors;  // codes for the next failing attempts, one each, before writeError
    bool writeHangs = false;  // every write attempt runs into its time limit
    std::uint32_t readFailures = 0;  // this many reads fail at once with readError
    std::uint32_t readError = kErrorGenFailure;
};

// Each member after the path has an initializer of its own (`{}` too), so
// that a brace list may stop early without -Wmissing-field-initializers.
struct InterfaceSpec {
    std::u16string path;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t versionNumber = 0x0100;
    std::shared_ptr<Device> device{};  // null: takes reports and never answers
    InterfaceFaults faults{};
    // Set: the interface moves reports as a full-speed device does, and the
    // device behind it takes its time from here too. Unset: reports move at
    // once and replies come after the device's own fixed delays.
    std::optional<UsbTiming> usb{};
    // The USB port it is plugged into, as the system names ports ("1-2.3");
    // empty: the system tells none.
    std::string port{};
};

// Faults of the system as a whole.
struct SystemFaults {
    bool hidLibraryMissing = false;
    bool hidClassFunctionMissing = false;
    bool getAttributesMissing = false;
    bool classDevsFails = false;
};

struct CallRecord {
    std::string op;      // the Windows name of the call
    std::string detail;  // its arguments, as text; " -> " and the handle a call gave
    std::uint64_t timeMs;
};

// How much of the system's history is kept: enough for any test's look at
// one call or one flash, and a few megabytes at most however long a host runs.
inline constexpr std::size_t kCallLogLimit = 20'000;     // system calls
inline constexpr std::size_t kWrittenLogLimit = 10'000;  // reports per interface
// Input reports each open handle holds unread, as Windows' HID driver keeps
// them by default: past it the oldest is lost. A handle nobody reads (one
// opened to write) holds no more than that however long a flash runs.
inline constexpr std::size_t kInputBuffers = 32;

class World {
public:
    World();

    // Back to an empty system at time 0: no interfaces, no faults, no log.
    void reset();
    // Forgets the call log and the reports written so far (long runs).
    void clearLogs();

    // --- time -----------------------------------------------------------
    std::uint64_t now() const { return nowUs_ / 1000; }  // ms
    std::uint64_t nowUs() const { return nowUs_; }
    void schedule(std::uint64_t atMs, std::function<void(World&)> action) {
        scheduleUs(atMs * 1000, std::move(action));
    }
    void scheduleAfter(std::uint64_t delayMs, std::function<void(World&)> action) {
        scheduleUs(nowUs_ + delayMs * 1000, std::move(action));
    }
    void scheduleUs(std::uint64_t atUs, std::function<void(World&)> action);
    // Moves the clock forward, running every event that falls due. With
    // threads taking part in time, the calling thread waits meanwhile as
    // in a sleep, and the others go on.
    void advance(std::uint64_t ms) { advanceUs(ms * 1000); }
    void advanceUs(std::uint64_t us);
    std::size_t pendingEvents() const { return events_.size(); }

    // --- threads ----------------------------------------------------------
    // Held around every call while more than one thread may use the world.
    std::unique_lock<std::recursive_mutex> lock() { return std::unique_lock(threads_.mutex); }
    // The calling thread takes part in time for the life of the object: the
    // clock does not move while it works between two calls. Every call it
    // makes meanwhile holds lock(), once (a wait releases it).
    class Participant {
    public:
        explicit Participant(World& world);
        ~Participant();
        Participant(const Participant&) = delete;
        Participant& operator=(const Participant&) = delete;

    private:
        World& world_;
    };
    std::size_t participants() const { return threads_.participants; }

    // --- interfaces -----------------------------------------------------
    InterfaceId attach(InterfaceSpec settings);  // present from now on, enumerated last
    void detach(InterfaceId id);             // unplugged: not enumerated, its handles fail
    bool present(InterfaceId id) const;
    InterfaceSpec& settings(InterfaceId id);
    const InterfaceSpec& settings(InterfaceId id) const { return interfaces_.at(id).settings; }
    InterfaceFaults& faults(InterfaceId id) { return settings(id).faults; }
    std::size_t interfaceCount() const { return interfaces_.size(); }

    // Shortcut: a bootloader-identity interface with the given device.
    InterfaceId attachBootloader(std::shared_ptr<Device> device, std::u16string path = u"\\\\?\\hid#vid_04d8&pid_003c#1");

    // Device side: one input report (ID 0, then data) to every handle open on
    // the interface when it is delivered, after delayMs. Under a UsbTiming
    // the report is queued then and goes out in the next free frame.
    void sendInput(InterfaceId id, const Packet64& data, std::uint64_t delayMs = 0);
    void sendInputUs(InterfaceId id, const Packet64& data, std::uint64_t delayUs);
    // The whole 65-byte report as it comes in, report ID included.
    void sendRawInput(InterfaceId id, const Report& report, std::uint64_t delayMs = 0);
    // A report of any length, as a misbehaving device sends it. A read takes
    // at most its buffer's length of it, as hidraw does; the rest is lost.
    void sendInputBytes(InterfaceId id, std::vector<std::uint8_t> report, std::uint64_t delayMs = 0);
    void sendInputBytesUs(InterfaceId id, std::vector<std::uint8_t> report, std::uint64_t delayUs);
    // When the input report sent last to the interface is (or was) delivered.
    std::uint64_t lastInputDueUs(InterfaceId id) const;

    // --- what a test looks at -------------------------------------------
    SystemFaults system;
    RecentLog<CallRecord> calls{kCallLogLimit};  // the latest system calls, and a count of all
    // Runs as each call begins, before it does anything: a test may act on
    // the host from inside a call, or throw as a misbehaving system would.
    std::function<void(const CallRecord&)> onCall;
    std::vector<std::string> violations;  // misuse of the system: bad sizes, double closes
    std::size_t openHandleCount() const;
    std::size_t openSetCount() const { return sets_.size(); }
    std::size_t count(const std::string& op) const;       // among the calls kept
    std::vector<Report> writtenTo(InterfaceId id) const;  // the latest reports that reached the device, in order
    std::size_t pendingInput(InterfaceId id) const;       // queued reports over open handles

    // --- the system as its own backend asks it (sim/backend.cpp) -----------
    // The interfaces present, in the order the system lists them; none
    // without HID support (SystemFaults).
    std::vector<InterfaceId> listInterfaces();
    // The IDs the device behind an open handle reads as; none when they
    // cannot be read.
    struct Identity {
        std::uint16_t vendorId;
        std::uint16_t productId;
        std::uint16_t versionNumber;
    };
    std::optional<Identity> identityOf(OsHandle handle);

    // --- what a face of the system builds on (the Win32 backend's seam in
    // the tests, tests/win32_seam/windows_face.cpp) ----------------------------
    // A call logged as the face names it, onCall run; its number, for the result.
    std::uint64_t logCall(const char* op, std::string detail = {});
    void logCallResult(std::uint64_t entry, const void* handle);
    // The interface an open handle is on; none for a handle not open.
    std::optional<InterfaceId> interfaceBehind(OsHandle handle);
    // A snapshot of interfaces that the face hands out as one handle, until closed.
    void* openListing(std::vector<InterfaceId> members);
    const std::vector<InterfaceId>* listing(const void* set) const;
    bool closeListing(const void* set);

    // --- files --------------------------------------------------------------
    // A handle keeps its access and share mode: a write needs GENERIC_WRITE,
    // a read GENERIC_READ, and an open that conflicts with the share mode of
    // a handle open on the interface fails. Transfers are bounded, so their
    // handles must be overlapped; creating a device is no open.
    OsHandle createFile(const char16_t* path, std::uint32_t access = kGenericRead | kGenericWrite,
                        std::uint32_t shareMode = kFileShareRead | kFileShareWrite,
                        std::uint32_t disposition = kOpenExisting, std::uint32_t flags = kFileFlagOverlapped);
    TransferResult writeFile(OsHandle handle, const std::uint8_t* report, std::uint32_t length,
                             std::uint32_t timeoutMs);
    TransferResult readFile(OsHandle handle, std::uint8_t* buffer, std::uint32_t length, std::uint32_t timeoutMs);
    std::int32_t closeHandle(OsHandle handle);
    // The port of the present interface at `path` (InterfaceSpec::port), and
    // whether any present interface is plugged into a port.
    std::uint32_t describePort(const char16_t* path, char* port, std::uint32_t capacity);
    std::int32_t portOccupied(const char* port);

private:
    struct Interface {
        InterfaceSpec settings;
        bool present = true;
        std::uint32_t opens = 0;
        RecentLog<Report> written{kWrittenLogLimit};
        std::uint64_t lastOutUs = 0;  // under a UsbTiming: the frame of the last output report
        std::uint64_t lastInUs = 0;   // ... and of the last input report
        std::uint64_t lastInputDueUs = 0;
    };
    struct Handle {
        InterfaceId iface;
        std::uint32_t access;
        std::uint32_t shareMode;
        std::uint32_t flags;
        std::deque<std::vector<std::uint8_t>> input;  // reports as sent, any length
    };

    // Logs the call and runs onCall; the record's number in the whole log
    // (calls.total() - 1 then), for the result.
    std::uint64_t log(const char* op, std::string detail = {});
    OsHandle open(const std::u16string& path, std::uint32_t access, std::uint32_t shareMode, std::uint32_t disposition,
                  std::uint32_t flags);
    void logResult(std::uint64_t entry, const void* handle);
    bool boundedTransferOn(const Handle& h, const char* op);
    void runDueEvents(std::uint64_t untilUs);
    bool runNextEventBy(std::uint64_t deadlineUs);
    // Lets time pass towards deadlineUs until something happens: true when
    // an event ran or the calling thread should look again, false when the
    // deadline is reached and nothing falls due by it. Events due exactly
    // at the deadline run first, unless `before` (a report that goes out in
    // that frame goes before them). `on`: the interface the caller waits on,
    // whose input or unplugging wakes it; none for a sleep.
    bool pass(std::uint64_t deadlineUs, bool before = false, std::optional<InterfaceId> on = std::nullopt);
    void waitUntil(std::uint64_t atUs);
    // With threads taking part in time: one event run, or the clock moved to
    // the earliest deadline waited for; wakes whom that concerns.
    void step();
    // Wakes the threads waiting on the interface (input came, or it left).
    void touch(InterfaceId id);
    // Releases the waiters whose deadline has come; `ranOut`: the clock
    // reached it with no event run.
    void releaseDue(bool ranOut);
    // Under a UsbTiming: waits for the frame that carries the report to the
    // device. False when the write's time limit runs out first.
    bool waitForOutFrame(InterfaceId id, std::uint64_t deadlineUs);
    Interface* interfaceOf(OsHandle handle, Handle** h);
    void deliver(InterfaceId id, const std::vector<std::uint8_t>& report);

    std::uint64_t nowUs_ = 0;
    std::uint64_t eventSeq_ = 0;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::function<void(World&)>> events_;
    std::vector<Interface> interfaces_;
    std::map<std::uintptr_t, Handle> handles_;
    std::map<std::uintptr_t, std::vector<InterfaceId>> sets_;
    std::uintptr_t nextHandle_ = 0x1000;
    std::uintptr_t nextSet_ = 0x7000'0000;

    // A thread waiting in pass().
    struct Waiter {
        std::uint64_t deadlineUs;
        bool before;
        std::optional<InterfaceId> on;
        bool released = false;
        bool ranOut = false;  // released at its deadline, nothing having happened
        std::condition_variable_any wake{};
    };
    // The threads' bookkeeping outlives reset(): copying a world copies none of it.
    struct Threads {
        std::recursive_mutex mutex;
        std::size_t participants = 0;
        std::vector<Waiter*> waiting;  // not yet released
        Threads() = default;
        Threads(const Threads&) {}
        Threads& operator=(const Threads&) { return *this; }
    };
    Threads threads_;
    void leaveTime();
};

World& world();

std::string toUtf8(const std::u16string& text);
std::string hex(const std::uint8_t* bytes, std::size_t n);
// A handle as the call log shows it.
std::string handleText(const void* handle);

}  // namespace vellix::sim
