// The strict simulated bootloader as a real USB device: a configfs gadget
// 04D8:003C with the HID function (64-byte reports, no report IDs) on one of
// dummy_hcd's device controllers. Its host side is enumerated as a board is:
// by usbhid, over interrupt endpoints, under a USB device and port in sysfs,
// with a real /dev/hidrawN.
//
// The device program reads one OUT report at a time from the gadget's node,
// hands it to a sim::Bootloader (behind sim::FaultyBootloader, through a
// World of its own with a virtual clock, as UhidBootloader does) and writes
// the reply, if any, as one IN report before it reads the next. The kernel's
// HID function keeps a few OUT reports queued on its own meanwhile.
//
// Needs the guest's USB stack: dummy_hcd, libcomposite, usb_f_hid, usbhid
// loaded and configfs mounted (run-guest.sh does both).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/bootloader.h"
#include "sim/record_faults.h"
#include "sim/world.h"

namespace vellix::guest {

// Faults of the device program; records and reports counted from 1.
struct GadgetFaults {
    // Refuse record N, fall silent or be unplugged after N records acknowledged.
    sim::RecordFaults records;
    // Record N is carried out, but its acknowledgement is lost.
    std::optional<std::uint32_t> loseReplyToRecord;
    // Report N comes in and the board is unplugged before it is answered.
    std::optional<std::uint32_t> unplugAtReport;
    // After this many reports the program stops reading its node: the host's
    // reports pile up in the kernel, then its writes wait.
    std::optional<std::uint32_t> stopReadingAfter;
    // Report N is carried out, then the program stops reading and, before it
    // answers, fills the function's queue with reports of its own from the
    // host side until a write waits: the host's next write meets the
    // kernel's write limit, whatever its window.
    std::optional<std::uint32_t> fillQueueAtReport;
    // The time a record takes to program, between its report and its reply;
    // no report is read meanwhile.
    std::chrono::milliseconds programmingTime{0};
};

class GadgetBootloader {
public:
    // Makes the gadget, plugs it into dummy_udc.<udc> and waits until its
    // hidraw node is there; throws std::runtime_error when the kernel does
    // not give one.
    explicit GadgetBootloader(sim::BootloaderConfig config = {}, GadgetFaults faults = {}, int udc = 0);
    ~GadgetBootloader();  // unplugs it, waits until its node is gone, removes the gadget
    GadgetBootloader(const GadgetBootloader&) = delete;
    GadgetBootloader& operator=(const GadgetBootloader&) = delete;

    const std::string& node() const { return node_; }  // e.g. /dev/hidraw0, while plugged in
    std::string port() const;  // the USB port as sysfs names it, e.g. "1-1"
    const std::string& configfsFolder() const { return gadget_; }

    // A USB disconnect (the gadget leaves its controller) and the board
    // coming back on the same port; each waits (bounded) for the node to go
    // or to come.
    bool unplug();
    bool plug();
    // Waits (bounded) until the device has left, e.g. after a jump.
    bool waitGone(std::chrono::milliseconds limit = std::chrono::seconds(5));

    // Descriptors the device program holds in this process (its node's), so
    // that a test counting the host's own can leave them out.
    std::size_t descriptorsHeld();

    // Every OUT report as the device read it: 64 bytes, no report ID.
    std::vector<std::vector<std::uint8_t>> received();
    bool waitReceived(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));
    std::vector<std::uint8_t> flash(std::uint32_t address, std::size_t count);
    sim::BootloaderState state();

private:
    void setUp();
    void tearDown();
    bool openNode();
    void setNodeOpen(bool open, unsigned plugs);
    bool waitNodeOpen();
    void serve();
    void onReport(const std::uint8_t* data, std::size_t size);
    bool writeReply(const std::uint8_t* data);
    void unplugLocked();
    void fillQueue();
    void shutdown();

    std::string name_;
    std::string gadget_;  // its configfs folder
    std::string udc_;
    std::string uniq_;
    std::string node_;
    int fd_ = -1;  // the gadget's node, the device side: the serving thread's own
    int stop_[2] = {-1, -1};
    std::thread thread_;
    std::thread filler_;
    std::atomic<int> fillerWrites_{0};

    std::mutex mutex_;
    std::condition_variable changed_;
    sim::World world_;
    std::shared_ptr<sim::Bootloader> boot_;
    std::shared_ptr<sim::FaultyBootloader> faulty_;
    GadgetFaults faults_;
    sim::InterfaceId id_ = 0;
    OsHandle handle_ = nullptr;
    std::vector<std::vector<std::uint8_t>> received_;
    bool plugged_ = false;
    unsigned plugs_ = 0;    // plugged in so many times
    unsigned fdPlugs_ = 0;  // ... when fd_ was opened (set by the serving thread)
    bool nodeOpen_ = false;
    bool reading_ = true;
};

// A board in its application: a USB device of another product (04D8:000A,
// an HID function nobody serves) on dummy_udc.<udc>, so that the port stays
// occupied while the bootloader is away.
class GadgetApplication {
public:
    // Plugs it in and waits until the host has it (a hidraw node); throws
    // std::runtime_error when the kernel does not give one.
    explicit GadgetApplication(int udc);
    ~GadgetApplication();  // unplugs it, waits until it is gone, removes it
    GadgetApplication(const GadgetApplication&) = delete;
    GadgetApplication& operator=(const GadgetApplication&) = delete;

private:
    void remove();

    std::string gadget_;
    std::string uniq_;
};

}  // namespace vellix::guest
