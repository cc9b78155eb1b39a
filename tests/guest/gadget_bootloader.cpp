/*
 * Puts a simulated bootloader on the kernel's USB bus as a HID gadget and plays its device side.
 * Construction builds the gadget in configfs, binds it to a controller and then starts one serving
 * thread, which opens the function's node, reads a report, runs it through the simulator's virtual
 * clock and writes the reply. Tests and that thread share the plug state, the received reports and
 * the simulator under one mutex, while the node's descriptor stays with the thread. A plug counter
 * ties each opened descriptor to the binding it belongs to. Shutdown goes in a fixed order:
 * threads, descriptor, unbinding, configfs folders.
 */
#include "tests/guest/gadget_bootloader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "tests/guest/hid_device_common.h"

namespace vellix::guest {
namespace {

const std::u16string kPath = u"\\\\?\\hid#vid_04d8&pid_003c#gadget";
const std::string kGadgets = "/sys/kernel/config/usb_gadget/";
constexpr std::size_t kReport = 64;

// Reads errno when it runs, so a caller must not let another call overwrite errno between the
// failure and this one.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("gadget: " + what + ": " + std::strerror(errno));
}

// The value goes out in a single write, as configfs takes an attribute whole; a short count is
// therefore a failure too. Without O_CREAT, an attribute the kernel does not offer fails at the
// open.
void writeAttr(const std::string& path, const std::string& value) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot open " + path);
    const ssize_t n = ::write(fd, value.data(), value.size());
    const int saved = errno;
    ::close(fd);
    errno = saved;
    if (n != static_cast<ssize_t>(value.size())) fail("cannot write " + path);
}

// Gives the first line without its newline. An attribute that cannot be opened reads as an empty
// string, just like one that is empty, and callers treat both as "not there".
std::string readAttr(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// In configfs a mkdir makes the kernel object together with its attribute files, so each folder
// has to be made before its attributes are written. A folder that already exists is accepted.
void makeDir(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) fail("cannot make " + path);
}

// The /dev node of a character device given as "major:minor".
std::string charNode(const std::string& majorMinor) {
    std::ifstream uevent("/sys/dev/char/" + majorMinor + "/uevent");
    // "DEVNAME=" is 8 characters, so a line DEVNAME=hidg0 gives /dev/hidg0. With no such file or
    // line the result is empty.
    for (std::string line; std::getline(uevent, line);)
        if (line.rfind("DEVNAME=", 0) == 0) return "/dev/" + line.substr(8);
    return "";
}

// A configfs HID gadget of 04D8:PRODUCT with one full-speed HID function,
// its report as the bootloader's; not yet bound to a UDC.
void makeHidGadget(const std::string& gadget, const char* productId, const std::string& product,
                   const std::string& serial) {
    makeDir(gadget);
    writeAttr(gadget + "/idVendor", "0x04d8");
    writeAttr(gadget + "/idProduct", productId);
    writeAttr(gadget + "/bcdUSB", "0x0200");
    writeAttr(gadget + "/bcdDevice", "0x0100");
    makeDir(gadget + "/strings/0x409");
    writeAttr(gadget + "/strings/0x409/manufacturer", "Vellix");
    writeAttr(gadget + "/strings/0x409/product", product);
    writeAttr(gadget + "/strings/0x409/serialnumber", serial);
    makeDir(gadget + "/configs/c.1");
    writeAttr(gadget + "/configs/c.1/MaxPower", "100");
    const std::string function = gadget + "/functions/hid.usb0";
    makeDir(function);
    writeAttr(function + "/protocol", "0");
    writeAttr(function + "/subclass", "0");
    writeAttr(function + "/report_length", std::to_string(kReport));
    // The descriptor is binary, so its length is passed explicitly; a plain C string would end at
    // the first zero byte.
    writeAttr(function + "/report_desc",
              std::string(reinterpret_cast<const char*>(kReportDescriptor), sizeof kReportDescriptor));
    const std::string link = gadget + "/configs/c.1/hid.usb0";
    // The link makes the function part of the configuration. It comes after the function's
    // attributes, because the HID function refuses changes to them once it is linked.
    if (::symlink(function.c_str(), link.c_str()) != 0 && errno != EEXIST) fail("cannot link " + link);
    writeAttr(gadget + "/max_speed", "full-speed");
}

// Takes apart what makeHidGadget made: each folder holds what was made in
// it, so they go in reverse.
void removeHidGadget(const std::string& gadget) {
    ::unlink((gadget + "/configs/c.1/hid.usb0").c_str());
    // The last entry, "", is the gadget's own folder. Results are ignored, so this also clears up
    // after a setup that stopped halfway.
    for (const char* dir : {"/strings/0x409", "/configs/c.1", "/functions/hid.usb0", ""})
        ::rmdir((gadget + dir).c_str());
}

}  // namespace

GadgetBootloader::GadgetBootloader(sim::BootloaderConfig config, GadgetFaults faults, int udc)
    : faults_(std::move(faults)) {
    // Shared by all instances in the process, so that each gets its own folder and its own serial
    // string; findHidraw finds the node by that string.
    static std::atomic<int> serial{0};
    const int n = ++serial;
    name_ = "vellix" + std::to_string(n);
    uniq_ = "vellix-gadget-" + std::to_string(n);
    udc_ = "dummy_udc." + std::to_string(udc);
    gadget_ = kGadgets + name_;

    boot_ = std::make_shared<sim::Bootloader>(std::move(config));
    if (faults_.loseReplyToRecord) {
        const std::uint32_t lose = *faults_.loseReplyToRecord;
        // The drop is armed one record ahead: for lose = 3 it is set when the callback reports 2.
        // Record 1 has no record before it, so it is armed here.
        if (lose == 1) boot_->faults.dropReplies = 1;
        auto before = faults_.records.afterRecord;
        auto* boot = boot_.get();
        // Wraps the callback the caller may have set, which still runs after the check.
        faults_.records.afterRecord = [before, boot, lose](std::uint32_t records) {
            if (records + 1 == lose) boot->faults.dropReplies = 1;
            if (before) before(records);
        };
    }
    faulty_ = std::make_shared<sim::FaultyBootloader>(boot_, faults_.records, 0);
    // Zero means no report is ever read. It must be handled here, since onReport compares the
    // count only after a report has arrived, when it is at least 1.
    reading_ = !(faults_.stopReadingAfter && *faults_.stopReadingAfter == 0);
    id_ = world_.attachBootloader(faulty_, kPath);
    handle_ = world_.createFile(kPath.c_str());

    if (pipe2(stop_, O_CLOEXEC) != 0) fail("pipe2");
    try {
        setUp();
        if (!plug()) throw std::runtime_error("gadget: no hidraw node appeared for the USB device on " + udc_);
    } catch (...) {
        // A constructor that throws gets no destructor call, so whatever has been made by now is
        // undone here.
        shutdown();
        throw;
    }
    thread_ = std::thread([this] { serve(); });
    if (!waitNodeOpen()) {
        shutdown();
        throw std::runtime_error("gadget: its HID function's node did not open");
    }
}

// So that the device's own descriptor is there before a test counts its own.
bool GadgetBootloader::waitNodeOpen() {
    std::unique_lock<std::mutex> lock(mutex_);
    // nodeOpen_ alone is not enough: after a quick unplug and plug it can still be true for the
    // old binding, with fdPlugs_ at 1 and plugs_ at 2. Equal counters show that the descriptor
    // belongs to the present one.
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return nodeOpen_ && fdPlugs_ == plugs_; });
}

GadgetBootloader::~GadgetBootloader() { shutdown(); }

void GadgetBootloader::setUp() {
    makeHidGadget(gadget_, "0x003c", "Vellix simulated bootloader (USB gadget)", uniq_);
}

void GadgetBootloader::tearDown() { removeHidGadget(gadget_); }

bool GadgetBootloader::plug() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!plugged_) {
            // On the first plug the constructor has just attached the device. Later, a device that
            // left its World by a jump or a fault needs a new interface and handle, while one
            // merely unplugged by the test keeps both.
            if (plugs_ > 0) {
                // Back on the bus: powered up again, in its bootloader.
                boot_->powerUp();
                if (!world_.present(id_)) {
                    world_.closeHandle(handle_);
                    id_ = world_.attachBootloader(faulty_, kPath);
                    handle_ = world_.createFile(kPath.c_str());
                }
            }
            // Writing the controller's name binds the gadget. plugged_ and plugs_ change under the
            // same lock, so the serving thread sees the two together.
            writeAttr(gadget_ + "/UDC", udc_);
            plugged_ = true;
            ++plugs_;
        }
    }
    // The host enumerates it from its hub's worker; the node follows.
    std::string name;
    // Polled without the mutex, so that the serving thread can open its side meanwhile. The sysfs
    // entry can come before the /dev node, hence both checks.
    if (!pollUntil([&] { return !(name = findHidraw(uniq_)).empty() && access(("/dev/" + name).c_str(), F_OK) == 0; },
                   std::chrono::seconds(10)))
        return false;
    node_ = "/dev/" + name;
    // During construction no thread is running yet to open the node, and waiting here would only
    // time out; the constructor waits once it has started the thread.
    return !thread_.joinable() || waitNodeOpen();
}

bool GadgetBootloader::unplug() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        unplugLocked();
    }
    // Called with the lock released, because waitGone takes the same non-recursive mutex.
    return waitGone();
}

// The caller holds mutex_. A lone newline clears the controller's name and so unbinds the gadget;
// an empty value would write no bytes at all. If the write throws, plugged_ stays true.
void GadgetBootloader::unplugLocked() {
    if (!plugged_) return;
    writeAttr(gadget_ + "/UDC", "\n");
    plugged_ = false;
    changed_.notify_all();
}

// Waits first for the device side to leave, then for the host's node to vanish. Each wait has the
// whole limit, so the call can take about twice as long.
bool GadgetBootloader::waitGone(std::chrono::milliseconds limit) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return !plugged_; })) return false;
    }
    return pollUntil([&] { return findHidraw(uniq_).empty(); }, limit);
}

std::string GadgetBootloader::port() const {
    const std::string name = findHidraw(uniq_);
    if (name.empty()) return "";
    // hidrawN/device is the HID device, under the interface, under the USB device.
    char resolved[PATH_MAX];
    if (::realpath(("/sys/class/hidraw/" + name + "/device").c_str(), resolved) == nullptr) return "";
    std::string path = resolved;
    // For example .../1-1/1-1:1.0/0003:04D8:003C.0001 loses its last two parts and ends in 1-1,
    // the port.
    for (int up = 0; up < 2; ++up) path = path.substr(0, path.find_last_of('/'));
    return path.substr(path.find_last_of('/') + 1);
}

// Serves the destructor and a failed constructor alike, so each step checks whether there is
// anything to undo. The serving thread is joined first; only then may this thread touch fd_.
void GadgetBootloader::shutdown() {
    if (thread_.joinable()) {
        // Nobody reads this byte, so the pipe stays readable and stops the thread whether it is
        // polling in serve or in writeReply.
        const char quit = 'q';
        (void)!::write(stop_[1], &quit, 1);
        thread_.join();
    }
    if (filler_.joinable()) filler_.join();  // its waiting write ends by the kernel's limit
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    bool wasPlugged;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wasPlugged = plugged_;
        if (plugged_ && !gadget_.empty()) unplugLocked();
    }
    if (wasPlugged) waitGone();
    tearDown();
    for (int* fd : {&stop_[0], &stop_[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

void GadgetBootloader::setNodeOpen(bool open, unsigned plugs) {
    std::lock_guard<std::mutex> lock(mutex_);
    nodeOpen_ = open;
    fdPlugs_ = plugs;
    changed_.notify_all();
}

// The function's node exists while the gadget is bound to its controller:
// this thread opens it after each plug and closes it after each unplug.
bool GadgetBootloader::openNode() {
    // The attribute holds the node's "major:minor", so the node's name need not be assumed. On
    // false, serve tries again in its next round.
    const std::string path = charNode(readAttr(gadget_ + "/functions/hid.usb0/dev"));
    if (path.empty()) return false;
    fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return fd_ >= 0;
}

void GadgetBootloader::serve() {
    std::uint8_t buffer[kReport * 2];
    for (;;) {
        bool read, plugged;
        unsigned plugs;
        {
            // One snapshot per round, so that the lock is not held across the poll and the read.
            std::lock_guard<std::mutex> lock(mutex_);
            plugged = plugged_;
            plugs = plugs_;
            read = plugged_ && reading_;
        }
        // The counter catches an unplug and plug that both fell within one wait: plugged is true
        // again, yet the descriptor is from the earlier binding. fdPlugs_ may be read without the
        // lock here, as only this thread sets it.
        if ((!plugged || plugs != fdPlugs_) && fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
            setNodeOpen(false, fdPlugs_);
        }
        if (plugged && fd_ < 0) {
            if (openNode()) {
                setNodeOpen(true, plugs);
            } else {
                read = false;
            }
        }
        // A short wait, so that a plug or unplug from the test is seen.
        pollfd fds[2] = {{fd_, static_cast<short>(read ? POLLIN : 0), 0}, {stop_[0], POLLIN, 0}};
        // poll ignores a negative descriptor, so without a node this is just a 20 ms pause that
        // the stop pipe can cut short.
        if (::poll(fds, 2, 20) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if (!read || (fds[0].revents & POLLIN) == 0) continue;
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n > 0) onReport(buffer, static_cast<std::size_t>(n));
    }
}

// Works in two stages: the report is stored and run through the simulator under the lock, then the
// slow real-time steps (programming, filling, replying) run without it, so that tests can look on
// or unplug meanwhile.
void GadgetBootloader::onReport(const std::uint8_t* data, std::size_t size) {
    std::uint8_t reply[65] = {};
    bool answer = false;
    bool record = false;
    bool fill = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.emplace_back(data, data + size);
        changed_.notify_all();
        const std::size_t count = received_.size();
        // count includes the report just stored, so reports count from 1. Returning here keeps
        // this report from the simulator altogether.
        if (faults_.unplugAtReport && *faults_.unplugAtReport == count) {
            unplugLocked();
            return;
        }
        if (faults_.stopReadingAfter && *faults_.stopReadingAfter == count) reading_ = false;
        fill = faults_.fillQueueAtReport && *faults_.fillQueueAtReport == count;
        if (fill) reading_ = false;

        // The Bootloader takes the report as the host's API holds it: ID 0 first.
        sim::Report report{};
        // A 64-byte report lands at positions 1 to 64, behind the zero ID; anything longer is cut
        // to fit.
        std::copy(data, data + std::min(size, report.size() - 1), report.begin() + 1);
        const std::uint32_t recordsBefore = faulty_->records();
        const TransferResult written = world_.writeFile(handle_, report.data(), 65, 1000);
        // A changed counter tells a record from other commands, so that only records take
        // programming time.
        record = faulty_->records() != recordsBefore;
        if (written.status == TransferStatus::Done) {
            // A virtual hour: any delay the device has, and nothing when it stays silent.
            answer = world_.readFile(handle_, reply, 65, 3'600'000).status == TransferStatus::Done;
        }
    }
    if (record && faults_.programmingTime.count() > 0) std::this_thread::sleep_for(faults_.programmingTime);
    // Must come before the reply, which is what lets the host go on to its next write.
    if (fill) fillQueue();
    const bool sent = answer && writeReply(reply + 1);
    std::unique_lock<std::mutex> lock(mutex_);
    world_.advanceUs(1);  // an unplug due right after the reply
    if (world_.present(id_)) return;
    // Jumped, or unplugged by a fault once the host has its reply: the
    // function takes the next IN report once the host has read this one.
    if (sent) {
        // The wait can last two seconds, and the mutex must be free for the tests' calls. If one
        // of them unplugs meanwhile, unplugLocked below does nothing.
        lock.unlock();
        pollfd fd = {fd_, POLLOUT, 0};
        (void)::poll(&fd, 1, 2000);
        lock.lock();
    }
    unplugLocked();
}

void GadgetBootloader::fillQueue() {
    // Needs a thread of its own because the last write blocks. received_ only grows, so a given
    // count matches once and filler_ is never assigned while still running.
    filler_ = std::thread([node = node_, this] {
        const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return;
        const std::uint8_t report[65] = {};
        // The last one waits for the kernel's limit, then fails.
        while (::write(fd, report, sizeof report) == static_cast<ssize_t>(sizeof report)) ++fillerWrites_;
        ::close(fd);
    });
    // Until its writes stop coming back: the one now waiting holds the
    // endpoint, and the host's next write queues behind it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    // Starting at -1 means at least two samples are taken. Counts of 3, 4, 4 end the loop at the
    // third; otherwise the deadline does.
    for (int seen = -1; std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (fillerWrites_ == seen) break;
        seen = fillerWrites_;
    }
}

// True only when the whole report was taken. The short poll lets an unplug or the stop byte end
// the wait.
bool GadgetBootloader::writeReply(const std::uint8_t* data) {
    // One IN report at a time: the function takes the next once the host
    // has read the one before, which it does only while its node is open.
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!plugged_) return false;
        }
        pollfd fds[2] = {{fd_, POLLOUT, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(fds, 2, 20) < 0 && errno != EINTR) return false;
        if (fds[1].revents != 0) return false;
        if ((fds[0].revents & POLLOUT) == 0) continue;
        const ssize_t n = ::write(fd_, data, kReport);
        if (n == static_cast<ssize_t>(kReport)) return true;
        // EAGAIN and EINTR only mean trying again; any other error gives the reply up.
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    }
}

std::size_t GadgetBootloader::descriptorsHeld() {
    std::lock_guard<std::mutex> lock(mutex_);
    return nodeOpen_ ? 1 : 0;
}

std::vector<std::vector<std::uint8_t>> GadgetBootloader::received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

bool GadgetBootloader::waitReceived(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // n is the total since construction, not the number still to come, so reports already in count
    // and the call may return at once.
    return changed_.wait_for(lock, limit, [&] { return received_.size() >= n; });
}

std::vector<std::uint8_t> GadgetBootloader::flash(std::uint32_t address, std::size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    return boot_->read(address, count);
}

sim::BootloaderState GadgetBootloader::state() {
    std::lock_guard<std::mutex> lock(mutex_);
    return boot_->state();
}

GadgetApplication::GadgetApplication(int udc) {
    static std::atomic<int> serial{0};
    const int n = ++serial;
    uniq_ = "vellix-application-" + std::to_string(n);
    gadget_ = kGadgets + "application" + std::to_string(n);
    try {
        makeHidGadget(gadget_, "0x000a", "Vellix board's application (USB gadget)", uniq_);
        writeAttr(gadget_ + "/UDC", "dummy_udc." + std::to_string(udc));
        // Only the host's side is awaited, as no thread opens this function's own node.
        if (!pollUntil([&] { return !findHidraw(uniq_).empty(); }, std::chrono::seconds(10)))
            throw std::runtime_error("gadget: the application's USB device did not appear on dummy_udc." +
                                     std::to_string(udc));
    } catch (...) {
        remove();
        throw;
    }
}

GadgetApplication::~GadgetApplication() { remove(); }

void GadgetApplication::remove() {
    // A name here means the gadget is still bound. It reads empty when the gadget was never bound
    // or never made, and then there is nothing to unplug.
    if (readAttr(gadget_ + "/UDC").size() > 0) {
        try {
            writeAttr(gadget_ + "/UDC", "\n");
        } catch (const std::exception&) {
        }
        pollUntil([&] { return findHidraw(uniq_).empty(); }, std::chrono::seconds(5));
    }
    removeHidGadget(gadget_);
}

}  // namespace vellix::guest
