/*
 * Runs a HID system on a virtual clock, with hosts on one side and devices on the other. A write
 * passes the handle and fault checks, waits for a bus frame if the interface has a UsbTiming, and
 * is handed to the device. The device's answer is delivered at once or becomes a timed event;
 * either way deliver() queues it on the open handles, where readFile() finds it. Waits go through
 * pass(), which runs an event or moves the clock, and the waiting call then looks at the state
 * afresh. With several host threads, all of this rests on the caller holding the world's lock.
 */
#include "sim/world.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>

namespace vellix::sim {
namespace {

TransferResult done(std::uint32_t bytes) { return {TransferStatus::Done, bytes, 0}; }
TransferResult failed(std::uint32_t code) { return {TransferStatus::Failed, 0, code}; }
TransferResult timedOut() { return {TransferStatus::TimedOut, 0, kErrorTimeout}; }

}  // namespace

std::string handleText(const void* h) {
    if (h == invalidHandle()) return "INVALID_HANDLE_VALUE";
    // Large enough for a 64-bit value: "0x", 16 digits and the NUL make 19.
    char text[24];
    std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(h)));
    return text;
}

namespace {

// A bit set as the names of its bits, '|' between them; bits without a
// name in hexadecimal.
std::string bitsText(std::uint32_t value, std::initializer_list<std::pair<std::uint32_t, const char*>> names) {
    // Without this an empty set would come out as an empty string and leave a gap between the
    // commas of the call log.
    if (value == 0) return "0";
    std::string out;
    for (const auto& [bit, name] : names)
        if (value & bit) {
            out += out.empty() ? "" : "|";
            out += name;
            // Clearing each named bit leaves just the unnamed ones for the tail. With names A for
            // 1 and B for 2, the value 7 gives "A|B|0x4".
            value &= ~bit;
        }
    if (value != 0) {
        char rest[16];
        std::snprintf(rest, sizeof rest, "%#x", value);
        out += out.empty() ? "" : "|";
        out += rest;
    }
    return out;
}

std::string dispositionText(std::uint32_t d) {
    static const char* const names[] = {"CREATE_NEW", "CREATE_ALWAYS", "OPEN_EXISTING", "OPEN_ALWAYS",
                                        "TRUNCATE_EXISTING"};
    // The names start at disposition 1, so 3 picks names[2], OPEN_EXISTING. A value outside 1 to
    // 5, such as 0 or 6, is shown as its number.
    return d >= 1 && d <= 5 ? names[d - 1] : std::to_string(d);
}

std::string openText(std::uint32_t access, std::uint32_t shareMode, std::uint32_t disposition, std::uint32_t flags) {
    return bitsText(access, {{kGenericRead, "GENERIC_READ"}, {kGenericWrite, "GENERIC_WRITE"}}) + ", " +
           bitsText(shareMode, {{kFileShareRead, "FILE_SHARE_READ"}, {kFileShareWrite, "FILE_SHARE_WRITE"}}) + ", " +
           dispositionText(disposition) + ", " + bitsText(flags, {{kFileFlagOverlapped, "FILE_FLAG_OVERLAPPED"}});
}

// Whether an open with (access, shareMode) may share the interface with an
// open handle, both ways round.
bool sharable(std::uint32_t access, std::uint32_t shareMode, std::uint32_t openAccess, std::uint32_t openShare) {
    // A share bit matters only for an access that is wanted: asking for neither read nor write is
    // allowed under any share mode.
    auto allows = [](std::uint32_t share, std::uint32_t wanted) {
        return (!(wanted & kGenericRead) || (share & kFileShareRead)) &&
               (!(wanted & kGenericWrite) || (share & kFileShareWrite));
    };
    // The open handle must tolerate the new access, and the new open must tolerate the access
    // already held. If the open handle shares reading alone, a new open for writing is refused
    // however generously it shares itself.
    return allows(openShare, access) && allows(shareMode, openAccess);
}

}  // namespace

std::string toUtf8(const std::u16string& text) {
    std::string out;
    // Works on UTF-16 units, so a character stored as a surrogate pair becomes two question marks.
    for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

std::string hex(const std::uint8_t* bytes, std::size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

void ScriptedDevice::onOutputReport(World& world, InterfaceId self, const Report& report) {
    received.push_back(report);
    if (replies.empty()) return;
    // Copied, not referenced: pop_front() destroys the element before sendInput() uses it.
    const Reply reply = replies.front();
    replies.pop_front();
    world.sendInput(self, reply.data, reply.delayMs);
}

World::World() = default;

World& world() {
    static World instance;
    return instance;
}

// Move-assigns a fresh world, so onCall and the violations go too, and interface IDs and handle
// values count from their starting points again. Handles and IDs from before mean nothing
// afterwards.
void World::reset() { *this = World(); }

// Open handles, their unread input, pending events and the violations stay as they are.
void World::clearLogs() {
    calls.clear();
    for (auto& iface : interfaces_) iface.written.clear();
}

std::uint64_t World::log(const char* op, std::string detail) {
    calls.push_back({op, std::move(detail), now()});
    // Taken before onCall runs, because calls made from there add records and move the total on.
    // If onCall throws, the exception leaves before the logged call has done its work.
    const std::uint64_t entry = calls.total() - 1;
    if (onCall) onCall(calls.back());
    return entry;
}

void World::logResult(std::uint64_t entry, const void* handle) {
    // The record may have left the log meanwhile (onCall may have made calls).
    const std::uint64_t first = calls.total() - calls.size();
    if (entry >= first && entry < calls.total())
        calls[static_cast<std::size_t>(entry - first)].detail += " -> " + handleText(handle);
}

// Besides answering, records the misuse in `violations`; the transfer then fails with an
// invalid-parameter code.
bool World::boundedTransferOn(const Handle& h, const char* op) {
    if (h.flags & kFileFlagOverlapped) return true;
    violations.push_back(std::string(op) + " with a time limit on a handle opened without FILE_FLAG_OVERLAPPED");
    return false;
}

std::size_t World::count(const std::string& op) const {
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const CallRecord& c) { return c.op == op; }));
}

// --- time ---------------------------------------------------------------

void World::scheduleUs(std::uint64_t atUs, std::function<void(World&)> action) {
    // A time already past is moved up to now, so the clock never has to run backwards. The
    // sequence number in the key keeps events of the same moment in the order they were scheduled.
    events_.emplace(std::make_pair(std::max(atUs, nowUs_), eventSeq_++), std::move(action));
}

bool World::runNextEventBy(std::uint64_t deadlineUs) {
    if (events_.empty() || events_.begin()->first.first > deadlineUs) return false;
    // Taken out of the map before it runs: the action may schedule further events, and the node
    // keeps the function alive until it returns.
    auto node = events_.extract(events_.begin());
    // Set before the action, so that delays the action asks for count from its own due time.
    nowUs_ = node.key().first;
    node.mapped()(*this);
    return true;
}

void World::runDueEvents(std::uint64_t untilUs) {
    while (runNextEventBy(untilUs)) {
    }
}

void World::advanceUs(std::uint64_t us) { waitUntil(nowUs_ + us); }

void World::waitUntil(std::uint64_t atUs) {
    // pass() returns true after each event or wake-up, so the wait goes on until it reports the
    // deadline reached with nothing left to run.
    while (pass(atUs)) {
    }
}

// --- threads ------------------------------------------------------------

namespace {
// The world the calling thread takes part in the time of, if any.
thread_local const World* participantOf = nullptr;
}  // namespace

World::Participant::Participant(World& world) : world_(world) {
    const auto guard = world_.lock();
    ++world_.threads_.participants;
    participantOf = &world_;
}

World::Participant::~Participant() {
    const auto guard = world_.lock();
    participantOf = nullptr;
    world_.leaveTime();
}

void World::leaveTime() {
    --threads_.participants;
    // Those left may all be waiting now: one of them moves the clock on.
    if (!threads_.waiting.empty() && threads_.waiting.size() == threads_.participants)
        threads_.waiting.front()->wake.notify_one();
}

bool World::pass(std::uint64_t deadlineUs, bool before, std::optional<InterfaceId> on) {
    if (threads_.participants == 0) {
        // One thread: the clock is its own.
        if (runNextEventBy(before ? deadlineUs - 1 : deadlineUs)) return true;
        // The deadline may already lie behind the clock, which must not go back.
        nowUs_ = std::max(nowUs_, deadlineUs);
        return false;
    }
    const bool due = !events_.empty() && (before ? events_.begin()->first.first < deadlineUs
                                                  : events_.begin()->first.first <= deadlineUs);
    // A zero time limit ends here at once, unless an event is due at this very moment; that one
    // gets its turn first.
    if (nowUs_ >= deadlineUs && !due) return false;
    // A thread that does not take part waits as one that does, meanwhile.
    const bool guest = participantOf != this;
    // Counted in for the length of the wait. Otherwise the waiters could outnumber the
    // participants, the two counts would never match, and the clock would stand still.
    if (guest) ++threads_.participants;
    // Lives on this thread's stack while `waiting` points to it. Both places that set `released`
    // also erase the pointer, so none is left when this call returns.
    Waiter me{deadlineUs, before, on, false, {}};
    threads_.waiting.push_back(&me);
    while (!me.released) {
        // Whichever thread finds everyone waiting does the step for all. If the step releases only
        // another thread, the counts no longer match and this one goes to sleep.
        if (threads_.waiting.size() == threads_.participants) {
            step();
            continue;
        }
        // Gives up one level of the recursive mutex. A caller holding it twice would keep the
        // other threads out while it sleeps.
        me.wake.wait(threads_.mutex);
    }
    if (guest) leaveTime();
    // Only a wait that ran out with nothing happening has nothing to look at.
    return !me.ranOut;
}

void World::step() {
    // Starts at the largest value so that the first waiter's deadline replaces it.
    std::uint64_t earliest = ~std::uint64_t{0};
    bool before = false;
    for (const Waiter* w : threads_.waiting) {
        if (w->deadlineUs < earliest) {
            earliest = w->deadlineUs;
            before = w->before;
        } else if (w->deadlineUs == earliest) {
            // Among waiters with the same earliest deadline, one that wants to go before the
            // events decides for all of them.
            before = before || w->before;
        }
    }
    // At equal times the event wins unless `before` holds. An event at 3,000 runs ahead of a read
    // that ends at 3,000, but after a report that goes out in the frame at 3,000.
    const bool eventFirst = !events_.empty() && (events_.begin()->first.first < earliest ||
                                                 (events_.begin()->first.first == earliest && !before));
    if (eventFirst) {
        runNextEventBy(events_.begin()->first.first);  // wakes whom it concerns through touch()
    } else {
        nowUs_ = std::max(nowUs_, earliest);
    }
    // Needed after an event as well, since its time may equal a deadline. Such a waiter is
    // released with ranOut false, so its caller looks again and sees what the event did before
    // giving up.
    releaseDue(!eventFirst);
}

void World::releaseDue(bool ranOut) {
    auto& waiting = threads_.waiting;
    for (std::size_t i = 0; i < waiting.size();) {
        Waiter* w = waiting[i];
        if (w->deadlineUs > nowUs_) {
            ++i;
            continue;
        }
        w->released = true;
        w->ranOut = ranOut;
        // The next waiter slides into position i, so the index stays put after an erase.
        waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
        // The waiter cannot return and destroy `wake` during this call, because it needs the lock
        // held here to leave its wait.
        w->wake.notify_one();
    }
}

void World::touch(InterfaceId id) {
    auto& waiting = threads_.waiting;
    for (std::size_t i = 0; i < waiting.size();) {
        Waiter* w = waiting[i];
        // A plain sleep has no interface and so matches no ID; it keeps its place until its
        // deadline.
        if (w->on != id) {
            ++i;
            continue;
        }
        // ranOut stays false, so pass() returns true and the woken call checks the interface
        // again.
        w->released = true;
        waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
        w->wake.notify_one();
    }
}

// --- interfaces ---------------------------------------------------------

InterfaceId World::attach(InterfaceSpec settings) {
    Interface iface;
    iface.settings = std::move(settings);
    interfaces_.push_back(std::move(iface));
    // The ID is the index in interfaces_. Detached interfaces keep their slot, so IDs stay valid,
    // but the push_back above may move the elements: no pointer or reference to an Interface
    // survives an attach.
    return static_cast<InterfaceId>(interfaces_.size() - 1);
}

InterfaceId World::attachBootloader(std::shared_ptr<Device> device, std::u16string path) {
    InterfaceSpec settings;
    settings.path = std::move(path);
    settings.vendorId = 0x04D8;
    settings.productId = 0x003C;
    settings.device = std::move(device);
    return attach(std::move(settings));
}

void World::detach(InterfaceId id) {
    // The handles stay open and still have to be closed; transfers on them now fail as not
    // connected. An unknown ID throws from at().
    interfaces_.at(id).present = false;
    // Reports waiting on the unplugged device's handles are lost with it.
    for (auto& [value, h] : handles_)
        if (h.iface == id) h.input.clear();
    // Wakes readers and writers blocked on the interface, so that they fail now and not at their
    // time limit.
    touch(id);
}

bool World::present(InterfaceId id) const { return id < interfaces_.size() && interfaces_[id].present; }

InterfaceSpec& World::settings(InterfaceId id) { return interfaces_.at(id).settings; }

std::vector<Report> World::writtenTo(InterfaceId id) const {
    const auto& written = interfaces_.at(id).written;
    return {written.begin(), written.end()};
}

std::size_t World::pendingInput(InterfaceId id) const {
    std::size_t n = 0;
    for (const auto& [value, h] : handles_)
        if (h.iface == id) n += h.input.size();
    return n;
}

std::size_t World::openHandleCount() const { return handles_.size(); }

void World::deliver(InterfaceId id, const std::vector<std::uint8_t>& report) {
    // Checked at delivery, not at sending: a report still on its way when the device is unplugged
    // is dropped.
    if (!present(id)) return;
    for (auto& [value, h] : handles_)
        if (h.iface == id) {
            // A handle with 32 unread reports loses its oldest one to make room for the new one.
            if (h.input.size() == kInputBuffers) h.input.pop_front();
            h.input.push_back(report);
        }
    touch(id);
}

void World::sendInput(InterfaceId id, const Packet64& data, std::uint64_t delayMs) {
    sendInputUs(id, data, delayMs * 1000);
}

void World::sendInputUs(InterfaceId id, const Packet64& data, std::uint64_t delayUs) {
    // Byte 0 stays zero as the report ID, and the data fills bytes 1 to 64.
    std::vector<std::uint8_t> report(65, 0);
    std::copy(data.begin(), data.end(), report.begin() + 1);
    sendInputBytesUs(id, std::move(report), delayUs);
}

void World::sendRawInput(InterfaceId id, const Report& report, std::uint64_t delayMs) {
    sendInputBytes(id, std::vector<std::uint8_t>(report.begin(), report.end()), delayMs);
}

void World::sendInputBytes(InterfaceId id, std::vector<std::uint8_t> report, std::uint64_t delayMs) {
    sendInputBytesUs(id, std::move(report), delayMs * 1000);
}

void World::sendInputBytesUs(InterfaceId id, std::vector<std::uint8_t> report, std::uint64_t delayUs) {
    Interface& iface = interfaces_.at(id);
    std::uint64_t at = nowUs_ + delayUs;
    if (iface.settings.usb) {
        // One report per frame: the first frame after it was queued that the
        // previous report does not already use.
        const std::uint64_t frame = std::max<std::uint64_t>(iface.settings.usb->frameUs, 1);
        // With 1,000 us frames, a report queued at 2,700 goes out at 3,000, or at 4,000 if the
        // previous one already has the frame at 3,000. The minimum frame of 1 above keeps
        // frameAfter() from dividing by zero.
        at = std::max(frameAfter(at, frame), iface.lastInUs + frame);
        iface.lastInUs = at;
    }
    iface.lastInputDueUs = at;
    // Reached only without a UsbTiming, whose frames begin strictly later than now. A device that
    // answers without delay thus has its reply queued before the host's write returns.
    if (at == nowUs_) {
        deliver(id, report);
        return;
    }
    scheduleUs(at, [id, report = std::move(report)](World& w) { w.deliver(id, report); });
}

std::uint64_t World::lastInputDueUs(InterfaceId id) const { return interfaces_.at(id).lastInputDueUs; }

// Finds unplugged interfaces too, so callers check `present` themselves. The handle pointer holds
// until that handle is closed, the interface pointer only until the next attach.
World::Interface* World::interfaceOf(OsHandle handle, Handle** h) {
    auto it = handles_.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == handles_.end()) return nullptr;
    if (h != nullptr) *h = &it->second;
    return &interfaces_[it->second.iface];
}

// --- the system in its own terms ---------------------------------------------

std::vector<InterfaceId> World::listInterfaces() {
    log("ListDevices");
    std::vector<InterfaceId> present;
    // The call is logged even when a fault makes the system list nothing.
    if (system.hidLibraryMissing || system.hidClassFunctionMissing || system.getAttributesMissing || system.classDevsFails)
        return present;
    for (InterfaceId id = 0; id < interfaces_.size(); ++id)
        if (interfaces_[id].present) present.push_back(id);
    return present;
}

std::optional<World::Identity> World::identityOf(OsHandle handle) {
    log("ReadIdentity", handleText(handle));
    Interface* iface = interfaceOf(handle, nullptr);
    if (iface == nullptr || !iface->present || iface->settings.faults.attributesFail) return std::nullopt;
    return Identity{iface->settings.vendorId, iface->settings.productId, iface->settings.versionNumber};
}

// --- what a face of the system builds on -----------------------------------

std::uint64_t World::logCall(const char* op, std::string detail) { return log(op, std::move(detail)); }
void World::logCallResult(std::uint64_t entry, const void* handle) { logResult(entry, handle); }

std::optional<InterfaceId> World::interfaceBehind(OsHandle handle) {
    Interface* iface = interfaceOf(handle, nullptr);
    if (iface == nullptr) return std::nullopt;
    // The elements lie side by side in the vector, so the distance from the first one is the ID.
    return static_cast<InterfaceId>(iface - interfaces_.data());
}

void* World::openListing(std::vector<InterfaceId> members) {
    // Listing values count up from 0x70000000 in steps of 0x10, well away from file handles, which
    // start at 0x1000.
    const std::uintptr_t value = nextSet_;
    nextSet_ += 0x10;
    sets_.emplace(value, std::move(members));
    return reinterpret_cast<void*>(value);
}

const std::vector<InterfaceId>* World::listing(const void* set) const {
    // The members are those given when the listing was opened; a later attach or detach does not
    // change them.
    const auto it = sets_.find(reinterpret_cast<std::uintptr_t>(set));
    return it == sets_.end() ? nullptr : &it->second;
}

bool World::closeListing(const void* set) { return sets_.erase(reinterpret_cast<std::uintptr_t>(set)) != 0; }

// --- files ------------------------------------------------------------------

OsHandle World::createFile(const char16_t* path, std::uint32_t access, std::uint32_t shareMode,
                           std::uint32_t disposition, std::uint32_t flags) {
    const std::u16string wanted(path);
    const std::uint64_t entry = log("CreateFileW", toUtf8(wanted) + ", " + openText(access, shareMode, disposition, flags));
    const OsHandle handle = open(wanted, access, shareMode, disposition, flags);
    // After a refused open the handle is the invalid value, which has no entry, so the erase below
    // then does nothing.
    try {
        logResult(entry, handle);
    } catch (...) {
        // A call that fails (here: memory for the log ran out) leaves nothing open.
        handles_.erase(reinterpret_cast<std::uintptr_t>(handle));
        throw;
    }
    return handle;
}

OsHandle World::open(const std::u16string& path, std::uint32_t access, std::uint32_t shareMode,
                     std::uint32_t disposition, std::uint32_t flags) {
    if (disposition != kOpenExisting) {
        violations.push_back("CreateFileW on a device with disposition " + dispositionText(disposition));
        return invalidHandle();
    }
    // Unexpected flags are noted but do not stop the open, unlike a wrong disposition.
    if ((flags & ~kFileFlagOverlapped) != 0)
        violations.push_back("CreateFileW on a device with flags " + bitsText(flags, {{kFileFlagOverlapped, "FILE_FLAG_OVERLAPPED"}}));
    for (InterfaceId id = 0; id < interfaces_.size(); ++id) {
        Interface& iface = interfaces_[id];
        if (!iface.present || iface.settings.path != path) continue;
        // Counted before any check, so refused opens count as well. With failingOpens holding 2,
        // the first open on the path may succeed, the second fails and the third may succeed
        // again.
        const std::uint32_t number = ++iface.opens;
        const auto& failing = iface.settings.faults.failingOpens;
        if (std::find(failing.begin(), failing.end(), number) != failing.end()) return invalidHandle();
        for (const auto& [value, h] : handles_)
            if (h.iface == id && !sharable(access, shareMode, h.access, h.shareMode)) return invalidHandle();
        // Values go up by 4 and are not handed out again before a reset, so a closed handle cannot
        // turn into someone else's.
        const std::uintptr_t value = nextHandle_;
        nextHandle_ += 4;
        handles_.emplace(value, Handle{id, access, shareMode, flags, {}});
        return reinterpret_cast<OsHandle>(value);
    }
    return invalidHandle();
}

TransferResult World::writeFile(OsHandle handle, const std::uint8_t* report, std::uint32_t length,
                                std::uint32_t timeoutMs) {
    log("WriteFile", hex(report, std::min<std::uint32_t>(length, 65)));
    Handle* h = nullptr;
    Interface* iface = interfaceOf(handle, &h);
    if (iface == nullptr) return failed(kErrorInvalidHandle);
    if (!boundedTransferOn(*h, "WriteFile")) return failed(kErrorInvalidParameter);
    if (!(h->access & kGenericWrite)) return failed(kErrorAccessDenied);
    if (!iface->present) return failed(kErrorDeviceNotConnected);
    InterfaceFaults& f = iface->settings.faults;
    // Injected failures come before the length check and never reach the device. With
    // writeFailures at 3 and one code in writeErrors, the first attempt fails with that code and
    // the next two with writeError.
    if (f.writeFailures > 0) {
        --f.writeFailures;
        if (f.writeErrors.empty()) return failed(f.writeError);
        const std::uint32_t code = f.writeErrors.front();
        f.writeErrors.pop_front();
        return failed(code);
    }
    if (f.writeHangs) {
        // The time limit passes on the virtual clock, so events due meanwhile still run.
        waitUntil(nowUs_ + std::uint64_t{timeoutMs} * 1000);
        return timedOut();
    }
    // A device without numbered reports takes exactly ID 0 and 64 bytes.
    if (length != 65 || report[0] != 0) return failed(kErrorInvalidParameter);

    // Kept as an index because the wait below can make the `iface` pointer stale.
    const auto id = static_cast<InterfaceId>(iface - interfaces_.data());
    if (iface->settings.usb) {
        if (!waitForOutFrame(id, nowUs_ + std::uint64_t{timeoutMs} * 1000)) return timedOut();
        iface = &interfaces_[id];  // events may have attached interfaces
        if (!iface->present) return failed(kErrorDeviceNotConnected);
    }
    Report copy;
    std::copy(report, report + 65, copy.begin());
    // Stored before the device is called, so the device's own code already finds it in
    // writtenTo().
    iface->written.push_back(copy);
    if (iface->settings.device) {
        auto device = iface->settings.device;  // the device may detach itself
        device->onOutputReport(*this, id, copy);
    }
    return done(65);
}

bool World::waitForOutFrame(InterfaceId id, std::uint64_t deadlineUs) {
    for (;;) {
        const Interface& iface = interfaces_[id];
        // True here only ends the wait; writeFile() checks for an unplugged device afterwards.
        if (!iface.present || !iface.settings.usb) return true;
        const UsbTiming& t = *iface.settings.usb;
        const std::uint64_t frame = std::max<std::uint64_t>(t.frameUs, 1);
        // The next frame after the write began, one report per frame, and
        // with flow control not before the device has room for it.
        std::uint64_t at = std::max(frameAfter(nowUs_, frame), iface.lastOutUs + frame);
        // With 1,000 us frames, a write at 2,300 would go out at 3,000. If the device is busy
        // until 5,200 the report waits for 6,000, and busy until exactly 5,000 also means 6,000,
        // as the frame must begin strictly later.
        if (t.flowControl && iface.settings.device)
            at = std::max(at, frameAfter(iface.settings.device->busyUntilUs(), frame));
        // A frame that begins exactly at the deadline still carries the report.
        if (at > deadlineUs) {
            waitUntil(deadlineUs);
            return false;
        }
        // What falls due meanwhile (a reply, an unplug) may change the answer.
        if (pass(at, true, id)) continue;
        // The clock now stands at this frame, and noting it pushes the next report at least one
        // frame on. Looked up by ID again because events may have moved the interfaces.
        interfaces_[id].lastOutUs = at;
        return true;
    }
}

TransferResult World::readFile(OsHandle handle, std::uint8_t* buffer, std::uint32_t length, std::uint32_t timeoutMs) {
    log("ReadFile", std::to_string(timeoutMs) + " ms");
    // Fixed once, so that waking for other events does not stretch the time limit.
    const std::uint64_t deadline = nowUs_ + std::uint64_t{timeoutMs} * 1000;
    for (;;) {
        // Looked up again on each round: while the call waited, the handle may have been closed or
        // the interfaces moved.
        Handle* h = nullptr;
        Interface* iface = interfaceOf(handle, &h);
        if (iface == nullptr) return failed(kErrorInvalidHandle);
        if (!boundedTransferOn(*h, "ReadFile")) return failed(kErrorInvalidParameter);
        if (!(h->access & kGenericRead)) return failed(kErrorAccessDenied);
        InterfaceFaults& f = iface->settings.faults;
        if (f.readFailures > 0) {
            --f.readFailures;
            return failed(f.readError);
        }
        if (!h->input.empty()) {
            const std::vector<std::uint8_t> report = std::move(h->input.front());
            h->input.pop_front();
            // A short buffer gets the start of the report and the remainder is discarded, since
            // the report has already left the queue.
            const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(length, report.size()));
            std::copy(report.begin(), report.begin() + n, buffer);
            return done(n);
        }
        if (!iface->present) return failed(kErrorDeviceNotConnected);
        // True means only that something happened, perhaps on another interface, so the loop
        // checks the queue again.
        if (!pass(deadline, false, h->iface)) return timedOut();
    }
}

std::uint32_t World::describePort(const char16_t* path, char* port, std::uint32_t capacity) {
    // No Windows call of this name: the call log does not show it.
    const std::u16string wanted(path);
    for (const Interface& iface : interfaces_) {
        if (!iface.present || iface.settings.path != wanted || iface.settings.port.empty()) continue;
        // Leaves room for the NUL: "1-2.3" has 5 characters and needs a capacity of 6. A name that
        // does not fit gives 0, the same answer as no port at all.
        if (iface.settings.port.size() >= capacity) return 0;
        std::memcpy(port, iface.settings.port.c_str(), iface.settings.port.size() + 1);
        return static_cast<std::uint32_t>(iface.settings.port.size());
    }
    return 0;
}

std::int32_t World::portOccupied(const char* port) {
    for (const Interface& iface : interfaces_)
        if (iface.present && !iface.settings.port.empty() && iface.settings.port == port) return 1;
    return 0;
}

std::int32_t World::closeHandle(OsHandle handle) {
    // Only running out of memory closes the handle on the way out; any other exception thrown from
    // onCall leaves it open.
    try {
        log("CloseHandle", handleText(handle));
    } catch (const std::bad_alloc&) {
        // Memory for the log ran out, not the system: the handle is closed all the same.
        handles_.erase(reinterpret_cast<std::uintptr_t>(handle));
        throw;
    }
    // Closing the invalid value fails quietly, while closing a handle that is unknown or already
    // closed is also recorded as a violation.
    if (handle == invalidHandle()) return 0;
    if (handles_.erase(reinterpret_cast<std::uintptr_t>(handle)) == 0) {
        violations.push_back("CloseHandle on a handle that is not open: " + handleText(handle));
        return 0;
    }
    return 1;
}

}  // namespace vellix::sim
