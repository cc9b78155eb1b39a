// The strict simulated bootloader as a real HID device: a uhid device
// 04D8:003C with 64-byte input and output reports and no report IDs, whose
// output reports go to a sim::Bootloader and whose replies come back as input
// reports. The kernel then gives it a real /dev/hidrawN.
//
// The Bootloader talks to its host through a sim::World, so the adapter keeps
// a World of its own with one open handle on the bootloader: an output report
// is written through that handle, and the reply, if any, is read back from it
// at once (the World's clock is virtual, so the device's delays cost nothing).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/bootloader.h"
#include "sim/world.h"

namespace vellix::guest {

class UhidBootloader {
public:
    // Creates the device and waits until its hidraw node is there; throws
    // std::runtime_error when the kernel does not give one.
    explicit UhidBootloader(sim::BootloaderConfig config = {});
    ~UhidBootloader();  // removes the device and waits until its node is gone
    UhidBootloader(const UhidBootloader&) = delete;
    UhidBootloader& operator=(const UhidBootloader&) = delete;

    const std::string& node() const { return node_; }  // e.g. /dev/hidraw0

    // Every output report as the kernel handed it over, ID byte included.
    std::vector<std::vector<std::uint8_t>> received();
    // Waits (bounded) until at least n output reports have come in.
    bool waitReceived(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Waits (bounded) until the device has left, e.g. after a jump.
    bool waitGone(std::chrono::milliseconds limit = std::chrono::seconds(5));

    // Reads of the bootloader's state, under the adapter's lock.
    std::vector<std::uint8_t> flash(std::uint32_t address, std::size_t count);
    sim::BootloaderState state();

private:
    void serve();
    bool handleEvent();
    void onOutput(const std::uint8_t* data, std::size_t size);
    void destroy();
    void shutdown();

    int uhid_ = -1;
    int stop_[2] = {-1, -1};
    std::string uniq_;
    std::string node_;
    std::thread thread_;

    std::mutex mutex_;
    std::condition_variable changed_;
    sim::World world_;
    std::shared_ptr<sim::Bootloader> boot_;
    sim::InterfaceId id_ = 0;
    OsHandle handle_ = nullptr;
    std::vector<std::vector<std::uint8_t>> received_;
    bool destroyed_ = false;
};

}  // namespace vellix::guest
