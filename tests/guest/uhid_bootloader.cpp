#include "tests/guest/uhid_bootloader.h"

#include "tests/guest/hid_device_common.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vellix::guest {
namespace {

const std::u16string kPath = u"\\\\?\\hid#vid_04d8&pid_003c#guest";

void writeEvent(int fd, const uhid_event& ev) {
    if (::write(fd, &ev, sizeof ev) != static_cast<ssize_t>(sizeof ev))
        throw std::runtime_error("write to /dev/uhid failed: " + std::string(std::strerror(errno)));
}

}  // namespace

UhidBootloader::UhidBootloader(sim::BootloaderConfig config) {
    static std::atomic<int> serial{0};
    uniq_ = "vellix-guest-" + std::to_string(++serial);

    boot_ = std::make_shared<sim::Bootloader>(std::move(config));
    id_ = world_.attachBootloader(boot_, kPath);
    handle_ = world_.createFile(kPath.c_str());

    uhid_ = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
    if (uhid_ < 0) throw std::runtime_error("cannot open /dev/uhid: " + std::string(std::strerror(errno)));
    if (pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");

    uhid_event ev{};
    ev.type = UHID_CREATE2;
    std::snprintf(reinterpret_cast<char*>(ev.u.create2.name), sizeof ev.u.create2.name, "Vellix simulated bootloader");
    std::snprintf(reinterpret_cast<char*>(ev.u.create2.uniq), sizeof ev.u.create2.uniq, "%s", uniq_.c_str());
    ev.u.create2.rd_size = sizeof kReportDescriptor;
    ev.u.create2.bus = 0x03;  // BUS_USB
    ev.u.create2.vendor = 0x04D8;
    ev.u.create2.product = 0x003C;
    ev.u.create2.version = 0x0100;
    std::memcpy(ev.u.create2.rd_data, kReportDescriptor, sizeof kReportDescriptor);
    writeEvent(uhid_, ev);

    thread_ = std::thread([this] { serve(); });
    // The kernel adds the HID device from a worker; its node follows shortly.
    std::string name;
    if (!pollUntil([&] { return !(name = findHidraw(uniq_)).empty() && access(("/dev/" + name).c_str(), F_OK) == 0; },
                   std::chrono::seconds(5))) {
        shutdown();
        throw std::runtime_error("no hidraw node appeared for the uhid device");
    }
    node_ = "/dev/" + name;
}

UhidBootloader::~UhidBootloader() { shutdown(); }

void UhidBootloader::shutdown() {
    if (thread_.joinable()) {
        const char quit = 'q';
        (void)!::write(stop_[1], &quit, 1);
        thread_.join();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!destroyed_ && uhid_ >= 0) destroy();
    }
    if (uhid_ >= 0) waitGone(std::chrono::seconds(5));
    for (int* fd : {&uhid_, &stop_[0], &stop_[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

void UhidBootloader::destroy() {
    uhid_event ev{};
    ev.type = UHID_DESTROY;
    writeEvent(uhid_, ev);
    destroyed_ = true;
    changed_.notify_all();
}

void UhidBootloader::serve() {
    for (;;) {
        pollfd fds[2] = {{uhid_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) != 0 && !handleEvent()) return;
    }
}

bool UhidBootloader::handleEvent() {
    uhid_event ev{};
    const ssize_t n = ::read(uhid_, &ev, sizeof ev);
    if (n <= 0) return n < 0 && errno == EINTR;
    if (ev.type == UHID_OUTPUT) onOutput(ev.u.output.data, std::min<std::size_t>(ev.u.output.size, UHID_DATA_MAX));
    // START, STOP, OPEN, CLOSE need no answer; hid-generic asks for no
    // feature reports.
    return true;
}

void UhidBootloader::onOutput(const std::uint8_t* data, std::size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.emplace_back(data, data + size);

    // A hidraw write of a device without numbered reports comes with the
    // host's ID byte in front, which a USB device would never see; the
    // Bootloader takes the 65-byte report layout, ID first, and checks it.
    sim::Report report{};
    if (size == report.size()) {
        std::copy(data, data + size, report.begin());
    } else {
        std::copy(data, data + std::min(size, report.size() - 1), report.begin() + 1);
    }
    if (destroyed_) return;
    const TransferResult written = world_.writeFile(handle_, report.data(), 65, 1000);
    if (written.status == TransferStatus::Done) {
        std::uint8_t reply[65] = {};
        // A virtual hour: any delay the device has, and nothing when it stays silent.
        const TransferResult got = world_.readFile(handle_, reply, 65, 3'600'000);
        if (got.status == TransferStatus::Done) {
            uhid_event ev{};
            ev.type = UHID_INPUT2;
            ev.u.input2.size = 64;
            std::memcpy(ev.u.input2.data, reply + 1, 64);
            writeEvent(uhid_, ev);
        }
    }
    if (!world_.present(id_)) destroy();  // jumped to the application: the bootloader leaves the bus
    changed_.notify_all();
}

std::vector<std::vector<std::uint8_t>> UhidBootloader::received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

bool UhidBootloader::waitReceived(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return received_.size() >= n; });
}

bool UhidBootloader::waitGone(std::chrono::milliseconds limit) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return destroyed_; })) return false;
    }
    return pollUntil([&] { return findHidraw(uniq_).empty(); }, limit);
}

std::vector<std::uint8_t> UhidBootloader::flash(std::uint32_t address, std::size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    return boot_->read(address, count);
}

sim::BootloaderState UhidBootloader::state() {
    std::lock_guard<std::mutex> lock(mutex_);
    return boot_->state();
}

}  // namespace vellix::guest
