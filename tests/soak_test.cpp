// Fault soak: random sequences of all five exports against the strict
// simulated bootloader, with every fault the simulated system can produce,
// checked after every call against an oracle of its own:
//   - the exact result and the exact standard output;
//   - no handle or interface set left open, no input left pending;
//   - the device's flash changed only by commands its own log shows it
//     accepted, even when the acknowledgement was then lost;
//   - the device accepted exactly the records the generator made valid;
//   - no call waited longer than its time limits allow.
//
// Seeded and bounded. VELLIX_SOAK_SEED replays a run, VELLIX_SOAK_CALLS sets
// its length.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "device/device_link.h"
#include "flash/hex_file.h"
#include "flash/image.h"
#include "flash/send_plan.h"
#include "host/session.h"
#include "sim/bootloader.h"
#include "sim/backend.h"
#include "tests/win32_seam/windows_face.h"
#include "sim/world.h"
#include "vellix/vellix.h"

namespace vellix::testing {
namespace {

constexpr std::uint32_t kFlashSize = 0x20000;  // two 64 KiB pages: linear addressing matters
constexpr std::uint64_t kFlushMs = 200'000;    // longer than any reply can be late

constexpr std::uint8_t kSoh = 0x01, kEot = 0x04, kDle = 0x10;
constexpr std::uint8_t kErase = 0x02, kRecord = 0x03, kVersion = 0x01, kJump = 0x05, kNak = 0x15;

// --- the wire format, from the frame rules, not from the library ----------

std::uint16_t crcBitwise(const std::vector<std::uint8_t>& data) {
    std::uint16_t crc = 0;
    for (std::uint8_t b : data)
        for (int bit = 7; bit >= 0; --bit) {
            const bool top = ((crc >> 15) ^ (b >> bit)) & 1;
            crc = static_cast<std::uint16_t>(crc << 1);
            if (top) crc ^= 0x1021;
        }
    return crc;
}

std::vector<std::uint8_t> frameOf(std::vector<std::uint8_t> payload) {
    const std::uint16_t crc = crcBitwise(payload);
    payload.push_back(static_cast<std::uint8_t>(crc));
    payload.push_back(static_cast<std::uint8_t>(crc >> 8));
    std::vector<std::uint8_t> frame{kSoh};
    for (std::uint8_t b : payload) {
        if (b == kSoh || b == kEot || b == kDle) frame.push_back(kDle);
        frame.push_back(b);
    }
    frame.push_back(kEot);
    return frame;
}

// How the host must judge a reply's 64 data bytes.
bool opensWith(const std::vector<std::uint8_t>& d, std::uint8_t command) {
    std::size_t at = d[0] == kDle;
    if (d[at++] != kSoh) return false;
    if (d[at] == kDle) ++at;
    return d[at] == command;
}

std::array<std::uint8_t, 3> versionIn(const std::vector<std::uint8_t>& d) {
    std::vector<std::uint8_t> data;
    for (std::size_t i = 1; i < 64; ++i) {
        if (d[i] == kEot) break;
        if (d[i] == kDle && i == 63) break;
        data.push_back(d[d[i] == kDle ? ++i : i]);
    }
    if (data.size() < 5) return {0, 0, 0};
    return {data[1], data[2], static_cast<std::uint8_t>(data.size() >= 6 ? data[3] : 0)};
}

// --- the device side ---------------------------------------------------------

enum class Tamper : std::uint8_t { None, Garbage, Oversized, Short };

// Sits in front of the bootloader and, when asked, replaces the reply it
// would have sent: random bytes, the true frame in a report longer than 65
// bytes, or the true frame cut short.
class ReplyTamper : public sim::Device {
public:
    explicit ReplyTamper(std::shared_ptr<sim::Bootloader> b) : boot(std::move(b)) {}

    void onOutputReport(sim::World& world, sim::InterfaceId self, const sim::Report& report) override {
        sent.reset();
        if (mode == Tamper::None || boot->faults.dropReplies > 0) {
            boot->onOutputReport(world, self, report);
            return;
        }
        boot->faults.dropReplies = 1;
        boot->onOutputReport(world, self, report);
        if (boot->faults.dropReplies != 0) {  // it had nothing to answer
            boot->faults.dropReplies = 0;
            return;
        }
        const sim::CommandRecord& e = *boot->lastCommand();
        const std::uint8_t command = e.command.value_or(0);
        std::vector<std::uint8_t> payload{e.accepted ? command : kNak};
        if (!e.accepted) payload.push_back(command);
        if (e.accepted && command == kVersion)
            payload.insert(payload.end(), boot->config().version.begin(), boot->config().version.end());
        std::vector<std::uint8_t> bytes{0x00};
        const auto frame = frameOf(payload);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
        bytes.resize(65, 0x00);

        std::uniform_int_distribution<int> byte(0, 255);
        if (mode == Tamper::Garbage) {
            for (auto& b : bytes) b = static_cast<std::uint8_t>(byte(*rng));
            if (neverAcknowledges) {
                bytes[1] = 0xEE;
            } else if (byte(*rng) < 85) {  // right opening, damaged rest: still an acknowledgement
                bytes[1] = kSoh;
                bytes[2] = command;
            }
        } else if (mode == Tamper::Oversized) {
            const int extra = std::uniform_int_distribution<int>(1, 200)(*rng);
            for (int i = 0; i < extra; ++i) bytes.push_back(static_cast<std::uint8_t>(byte(*rng)));
        } else {
            bytes.resize(std::uniform_int_distribution<std::size_t>(1, 64)(*rng));
        }
        delayMs = (e.accepted && command == kErase ? boot->config().eraseReplyDelayMs : boot->config().replyDelayMs) +
                  boot->faults.extraDelayMs;
        world.sendInputBytes(self, bytes, delayMs);
        sent = bytes;
    }

    std::shared_ptr<sim::Bootloader> boot;
    Tamper mode = Tamper::None;
    bool neverAcknowledges = false;  // garbage never opens like an acknowledgement
    std::mt19937_64* rng = nullptr;
    std::optional<std::vector<std::uint8_t>> sent;  // the report sent instead, as sent
    std::uint64_t delayMs = 0;
};

// --- what the soak does -------------------------------------------------------

enum class Export : std::uint8_t { Presence, Erase, Record, Version, Jump };
constexpr const char* kExportNames[] = {"presence", "erase", "record", "version", "jump"};

enum Fault : std::uint8_t {
    NoFault,
    HidMissing,       // HID.DLL or one of its two functions missing
    ClassDevsFails,   // the interface set cannot be built
    DetailFault,      // the interface's detail record misbehaves
    WriteOpenFails,   // the write handle does not open
    ReadOpenFails,    // the read handle does not open
    AttributesFail,
    WriteFailures,    // the next K write attempts fail
    WriteHang,        // write attempts run into their time limit
    ReadFailure,      // the next read fails at once
    Silent,           // the firmware takes reports and does nothing
    DropReply,        // the command is carried out, its reply lost
    LateReply,        // the reply comes after a while, maybe after the limit
    UnplugBetween,    // the device is gone before the call
    UnplugDuring,     // the device goes while the call runs
    GarbageReply,
    OversizedReply,   // an input report longer than 65 bytes
    ShortReply,       // an input report shorter than 65 bytes
    DecoyFault,       // faults on the other HID interfaces
    kFaultKinds
};
constexpr const char* kFaultNames[] = {
    "none",        "hid-missing",    "class-devs-fails", "detail-fault",  "write-open-fails",
    "read-open-fails", "attributes-fail", "write-failures", "write-hang", "read-failure",
    "silent",      "drop-reply",     "late-reply",       "unplug-between", "unplug-during",
    "garbage-reply", "oversized-reply", "short-reply",   "decoy-fault"};
static_assert(sizeof kFaultNames / sizeof kFaultNames[0] == kFaultKinds);

enum class Addressing : std::uint8_t { None, Linear, Segment };

// One record the generator made, with what must become of it.
struct RecordPlan {
    std::string text;     // as passed; may hold a NUL, which ends it
    bool null = false;    // passed as a null pointer
    bool hostRefuses = false;
    bool deviceAccepts = false;
    std::uint8_t type = 0;
    std::vector<std::uint8_t> data;        // type 00: the bytes to program
    std::vector<std::uint32_t> addresses;  // type 00: where each goes
    std::uint32_t value = 0;               // types 02 and 04: the address value
};

std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text ? std::strtoull(text, nullptr, 0) : fallback;
}

class Soak {
public:
    explicit Soak(std::uint64_t seed) : seed_(seed), rng_(seed) {}

    void setUp() {
        sim::world().reset();
        // Other HID interfaces, enumerated before the device; their faults never matter.
        decoys_.push_back(sim::world().attach(iface(0x04D8, 0x0001, u"\\\\?\\hid#vid_04d8&pid_0001#1")));
        decoys_.push_back(sim::world().attach(iface(0x1234, 0x003C, u"\\\\?\\hid#vid_1234&pid_003c#1")));
        decoys_.push_back(sim::world().attach(iface(0x04D8, 0x003D, u"\\\\?\\hid#vid_04d8&pid_003d#1")));
        shadow_.assign(kFlashSize, 0x00);  // an old application, then a power cycle
        powerCycle();
        boot_->state().flash = shadow_;
    }

    // One call; false once a check failed.
    bool step(std::size_t index);
    void printSummary() const;

private:
    static sim::InterfaceSpec iface(std::uint16_t vid, std::uint16_t pid, std::u16string path) {
        sim::InterfaceSpec settings;
        settings.path = std::move(path);
        settings.vendorId = vid;
        settings.productId = pid;
        return settings;
    }
    int roll(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool chance(int percent) { return roll(0, 99) < percent; }

    void powerCycle();
    Fault injectFault();
    void clearOneCallFaults();
    RecordPlan makeRecord();
    std::string encode(const std::vector<std::uint8_t>& bytes);
    void apply(const RecordPlan& r);

    std::uint64_t seed_;
    std::mt19937_64 rng_;
    std::vector<sim::InterfaceId> decoys_;
    std::shared_ptr<sim::Bootloader> boot_;
    std::shared_ptr<ReplyTamper> tamper_;
    sim::InterfaceId bootId_ = 0;
    std::u16string bootPath_;
    std::uint32_t bootOpens_ = 0;  // CreateFileW calls on the device's path so far
    std::uint32_t attachCount_ = 0;
    std::optional<std::uint64_t> detachAt_;  // a detach already scheduled

    // The oracle's view of the device.
    std::vector<std::uint8_t> shadow_;
    Addressing mode_ = Addressing::None;
    std::uint32_t base_ = 0;

    // Summary.
    std::size_t calls_[5] = {};
    std::size_t faults_[kFaultKinds] = {};
    std::size_t hostRefused_ = 0, accepted_ = 0, refused_ = 0, acksLost_ = 0, notFound_ = 0, powerCycles_ = 0;
};

void Soak::powerCycle() {
    sim::BootloaderConfig config;
    config.flashSize = kFlashSize;
    config.version = chance(50) ? std::vector<std::uint8_t>{std::uint8_t(roll(0, 255)), std::uint8_t(roll(0, 255))}
                                : std::vector<std::uint8_t>{std::uint8_t(roll(0, 255)), std::uint8_t(roll(0, 255)),
                                                            std::uint8_t(roll(0, 255))};
    config.jumpDetachDelayMs = chance(70) ? 0 : static_cast<std::uint64_t>(roll(1, 60));
    auto next = std::make_shared<sim::Bootloader>(config);
    if (boot_) next->state().flash = boot_->state().flash;  // the flash outlives the power cycle
    boot_ = next;
    tamper_ = std::make_shared<ReplyTamper>(boot_);
    tamper_->rng = &rng_;
    if (attachCount_ > 0) {
        if (sim::world().present(bootId_)) sim::world().detach(bootId_);
        sim::world().settings(bootId_).device.reset();  // gone for good: its interface is never enumerated again
    }
    bootPath_ = u"\\\\?\\hid#vid_04d8&pid_003c#" + std::u16string(1, static_cast<char16_t>(u'a' + attachCount_ % 26)) +
                std::u16string(1, static_cast<char16_t>(u'0' + attachCount_ / 26 % 10)) +
                std::u16string(1, static_cast<char16_t>(u'0' + attachCount_ / 260 % 10)) +
                std::u16string(1, static_cast<char16_t>(u'0' + attachCount_ / 2600 % 10));
    ++attachCount_;
    auto settings = iface(0x04D8, 0x003C, bootPath_);
    settings.device = tamper_;
    bootId_ = sim::world().attach(std::move(settings));
    bootOpens_ = 0;
    detachAt_.reset();
    mode_ = Addressing::None;
    base_ = 0;
}

Fault Soak::injectFault() {
    auto& w = sim::world();
    if (!w.present(bootId_) && chance(30)) {
        powerCycle();
        ++powerCycles_;
    }
    if (chance(40)) return NoFault;
    const auto fault = static_cast<Fault>(roll(1, kFaultKinds - 1));
    sim::InterfaceFaults& f = w.faults(bootId_);
    switch (fault) {
        case HidMissing:
            (roll(0, 2) == 0 ? w.system.hidLibraryMissing
                             : roll(0, 1) ? w.system.hidClassFunctionMissing : w.system.getAttributesMissing) = true;
            break;
        case ClassDevsFails: w.system.classDevsFails = true; break;
        case DetailFault:
            switch (roll(0, 4)) {
                case 0: f.detailSizeFails = true; break;
                case 1: f.detailFillFails = true; break;
                case 2: f.detailUnterminated = true; break;
                case 3: f.detailSizeOverride = static_cast<std::uint32_t>(roll(1, 40)); break;  // mostly too small
                default: f.detailSizeOverride = static_cast<std::uint32_t>(roll(100, 70000)); break;
            }
            break;
        case WriteOpenFails: f.failingOpens = {bootOpens_ + 1}; break;
        case ReadOpenFails: f.failingOpens = {bootOpens_ + 2}; break;
        case AttributesFail: f.attributesFail = true; break;
        case WriteFailures: {
            static constexpr std::uint32_t kCounts[] = {1, 49, 50, 51, 52, 101, 102};
            f.writeFailures += chance(60) ? kCounts[roll(0, 6)] : static_cast<std::uint32_t>(roll(1, 60));
            static constexpr std::uint32_t kCodes[] = {kErrorGenFailure, kErrorDeviceNotConnected, 5, 0,
                                                       995};
            f.writeError = kCodes[roll(0, 4)];
            break;
        }
        case WriteHang: f.writeHangs = true; break;
        case ReadFailure:
            f.readFailures += static_cast<std::uint32_t>(roll(1, 2));
            f.readError = chance(50) ? kErrorGenFailure : kErrorInvalidUserBuffer;
            break;
        case Silent: boot_->faults.silent = true; break;
        case DropReply: boot_->faults.dropReplies += static_cast<std::uint32_t>(roll(1, 2)); break;
        case LateReply: {
            static constexpr std::uint64_t kDelays[] = {3, 5'000, 9'998, 9'999, 15'000, 59'000, 70'000};
            boot_->faults.extraDelayMs = kDelays[roll(0, 6)];
            break;
        }
        case UnplugBetween:
            if (w.present(bootId_)) w.detach(bootId_);
            break;
        case UnplugDuring: {
            static constexpr std::uint64_t kAfter[] = {0, 1, 2, 20, 39, 40, 41, 100, 5'000, 70'000};
            const std::uint64_t at = w.now() + kAfter[roll(0, 9)];
            const sim::InterfaceId id = bootId_;
            w.schedule(at, [id](sim::World& world) {
                if (world.present(id)) world.detach(id);
            });
            detachAt_ = std::min(detachAt_.value_or(at), at);
            break;
        }
        case GarbageReply: tamper_->mode = Tamper::Garbage; break;
        case OversizedReply: tamper_->mode = Tamper::Oversized; break;
        case ShortReply: tamper_->mode = Tamper::Short; break;
        case DecoyFault: {
            sim::InterfaceFaults& d = w.faults(decoys_[static_cast<std::size_t>(roll(0, 2))]);
            d.attributesFail = chance(30);
            d.detailSizeFails = chance(10);
            d.detailUnterminated = chance(10);
            d.failingOpens.clear();
            for (int i = roll(0, 20); i > 0; --i) d.failingOpens.push_back(static_cast<std::uint32_t>(roll(1, 2000)));
            d.writeFailures = static_cast<std::uint32_t>(roll(0, 100));
            break;
        }
        default: break;
    }
    return fault;
}

void Soak::clearOneCallFaults() {
    auto& w = sim::world();
    w.system = sim::SystemFaults{};
    sim::InterfaceFaults& f = w.faults(bootId_);
    f.detailSizeFails = f.detailFillFails = f.detailUnterminated = f.attributesFail = f.writeHangs = false;
    f.detailSizeOverride = 0;
    f.failingOpens.clear();
    boot_->faults.silent = false;
    boot_->faults.extraDelayMs = 0;
    tamper_->mode = Tamper::None;
    tamper_->sent.reset();
}

std::string Soak::encode(const std::vector<std::uint8_t>& bytes) {
    static const char kUpper[] = "0123456789ABCDEF";
    static const char kLower[] = "0123456789abcdef";
    std::string text(1, chance(90) ? ':' : static_cast<char>(roll(0x21, 0x7E)));  // the start code is not read
    for (std::uint8_t b : bytes) {
        const int how = roll(0, 99);
        if (how < 8 && b < 16) {
            // Pairs that are not two digits but from which a number is read.
            static const char* kPrefixes[] = {" ", "\t", "+"};
            switch (roll(0, 3)) {
                case 3: text += kUpper[b]; text += 'g'; break;  // the digit, then no digit
                default: text += kPrefixes[roll(0, 2)]; text += kLower[b]; break;
            }
        } else if (how < 10 && b == 0xFF) {
            text += "-1";
        } else {
            const char* digits = how < 25 ? kLower : kUpper;
            text += digits[b >> 4];
            text += digits[b & 15];
        }
    }
    const int end = roll(0, 9);
    if (end == 0) text += "\r\n";
    if (end == 1) text += "\n";
    return text;
}

RecordPlan Soak::makeRecord() {
    RecordPlan r;
    const int kind = roll(0, 99);
    auto byte = [this] {
        static constexpr std::uint8_t kSpecial[] = {0x00, 0x01, 0x04, 0x10, 0xFF};
        return chance(30) ? kSpecial[roll(0, 4)] : static_cast<std::uint8_t>(roll(0, 255));
    };
    auto finish = [](std::vector<std::uint8_t> rec) {
        unsigned sum = 0;
        for (std::uint8_t b : rec) sum += b;
        rec.push_back(static_cast<std::uint8_t>(-sum & 0xFF));
        return rec;
    };
    std::vector<std::uint8_t> rec;
    if (kind < 55 || (kind >= 75 && kind < 83)) {  // data, and the data that is then broken
        const int length = kind >= 75 ? roll(1, 16) : chance(5) ? 0 : chance(70) ? roll(1, 16) : roll(17, 34);
        const std::uint32_t base = mode_ == Addressing::None ? 0 : base_;
        std::uint32_t offset;
        const std::int64_t room = std::min<std::int64_t>(0x10000, std::int64_t{kFlashSize} - base) - length;
        if (room >= 0 && chance(85))
            offset = static_cast<std::uint32_t>(std::uniform_int_distribution<std::int64_t>(0, room)(rng_));
        else
            offset = static_cast<std::uint32_t>(roll(0, 0x10000 - length));  // maybe outside the flash
        rec = {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(offset >> 8),
               static_cast<std::uint8_t>(offset), 0x00};
        r.type = 0x00;
        for (int i = 0; i < length; ++i) {
            rec.push_back(byte());
            r.data.push_back(rec.back());
            r.addresses.push_back(base + offset + static_cast<std::uint32_t>(i));  // offset + length stays within 64 KiB
        }
        r.deviceAccepts = std::all_of(r.addresses.begin(), r.addresses.end(), [](std::uint32_t a) { return a < kFlashSize; });
        rec = finish(rec);
        if (kind >= 75) {  // a wrong checksum or a byte count that does not match
            if (chance(50)) {
                rec.back() = static_cast<std::uint8_t>(rec.back() + roll(1, 255));
            } else {
                rec[0] = static_cast<std::uint8_t>(rec[0] + (chance(50) ? 1 : 255));
                rec.pop_back();
                rec = finish(rec);
            }
            r.deviceAccepts = false;
        }
    } else if (kind < 63) {  // extended linear address, inside or far outside the flash
        r.type = 0x04;
        r.value = chance(70) ? static_cast<std::uint32_t>(roll(0, (kFlashSize >> 16) - 1))
                             : static_cast<std::uint32_t>(roll(0, 0xFFFF));
        rec = finish({2, 0, 0, 0x04, static_cast<std::uint8_t>(r.value >> 8), static_cast<std::uint8_t>(r.value)});
        r.deviceAccepts = true;
    } else if (kind < 67) {  // extended segment address
        r.type = 0x02;
        r.value = static_cast<std::uint32_t>(roll(0, 0x2FFF));
        rec = finish({2, 0, 0, 0x02, static_cast<std::uint8_t>(r.value >> 8), static_cast<std::uint8_t>(r.value)});
        r.deviceAccepts = true;
    } else if (kind < 71) {
        r.type = 0x01;
        rec = finish({0, 0, 0, 0x01});
        r.deviceAccepts = true;
    } else if (kind < 75) {
        r.type = chance(50) ? 0x03 : 0x05;
        rec = finish({4, 0, 0, r.type, byte(), byte(), byte(), byte()});
        r.deviceAccepts = true;
    } else if (kind < 88) {  // sixty record bytes or more never fit a frame
        std::vector<std::uint8_t> big{static_cast<std::uint8_t>(roll(55, 70)), 0, 0, 0};
        for (int i = 0; i < big[0]; ++i) big.push_back(byte());
        r.text = encode(finish(big));
        r.hostRefuses = true;
        return r;
    } else if (kind < 93) {  // one character after the last whole pair
        std::string text = encode(finish({0, 0, 0, 0x01}));
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
        text += "0123456789ABCDEF"[roll(0, 15)];
        if (chance(30)) text += "\r\n";
        r.text = text;
        r.hostRefuses = true;
        return r;
    } else if (kind < 96) {  // longer than any record text
        r.text = ":";
        for (int i = roll(128, 400); i > 0; --i) r.text += "0123456789ABCDEF"[roll(0, 15)];
        r.hostRefuses = true;
        return r;
    } else if (kind < 98) {
        r.null = true;
        r.hostRefuses = true;
        return r;
    } else {  // the text ends at its NUL; what follows is never read
        r.type = 0x01;
        rec = finish({0, 0, 0, 0x01});
        r.text = encode(rec);
        r.text += '\0';
        r.text += "zz:10";
        r.deviceAccepts = true;
    }
    if (r.text.empty()) r.text = encode(rec);
    std::vector<std::uint8_t> payload{kRecord};
    payload.insert(payload.end(), rec.begin(), rec.end());
    r.hostRefuses = frameOf(payload).size() > 64;
    if (r.type != 0x00) r.data.clear();
    return r;
}

// What an accepted record does to the oracle's device.
void Soak::apply(const RecordPlan& r) {
    switch (r.type) {
        case 0x00:
            for (std::size_t i = 0; i < r.data.size(); ++i) shadow_[r.addresses[i]] &= r.data[i];
            break;
        case 0x01: mode_ = Addressing::None; base_ = 0; break;
        case 0x02: mode_ = Addressing::Segment; base_ = r.value << 4; break;
        case 0x04: mode_ = Addressing::Linear; base_ = r.value << 16; break;
        default: break;
    }
}

bool Soak::step(std::size_t index) {
    auto& w = sim::world();
    const Export exp = static_cast<Export>(std::discrete_distribution<int>({12, 8, 60, 14, 6})(rng_));
    const Fault fault = injectFault();
    ++calls_[static_cast<int>(exp)];
    ++faults_[fault];

    RecordPlan record;
    if (exp == Export::Record) record = makeRecord();
    const bool versionNull = exp == Export::Version && chance(2);

    // --- the oracle: what this call must do ---------------------------------
    const sim::InterfaceFaults f0 = w.faults(bootId_);
    const sim::SystemFaults s0 = w.system;
    const std::uint64_t t0 = w.now();
    const bool hidOk = !s0.hidLibraryMissing && !s0.hidClassFunctionMissing && !s0.getAttributesMissing && !s0.classDevsFails;
    const std::uint32_t trueSize = static_cast<std::uint32_t>(4 + 2 * (bootPath_.size() + 1));
    // An unterminated path is cut at its buffer's end, which is where its NUL belonged.
    const bool detailOk = !f0.detailSizeFails && !f0.detailFillFails &&
                          (f0.detailSizeOverride == 0 ||
                           (f0.detailSizeOverride >= trueSize && f0.detailSizeOverride <= 4 + 2 * 32768));
    auto failsOpen = [&](std::uint32_t n) {
        return std::find(f0.failingOpens.begin(), f0.failingOpens.end(), n) != f0.failingOpens.end();
    };
    // A text longer than any record is refused before the device is looked for.
    const std::size_t textLength = std::min(record.text.find('\0'), record.text.size());
    const bool reachesFind = !(exp == Export::Record && (record.null || textLength > 127)) && !versionNull;
    const bool found = reachesFind && hidOk && w.present(bootId_) && detailOk && !failsOpen(bootOpens_ + 2) &&
                       !f0.attributesFail;
    const bool sends = found && exp != Export::Presence && !(exp == Export::Record && record.hostRefuses);
    const bool reads = sends && exp != Export::Jump;
    const bool processes = !boot_->faults.silent && !boot_->state().jumped;

    std::string expectOut;
    bool written = false;
    std::size_t writeAttempts = 0;
    std::uint32_t writeLeft = f0.writeFailures;
    if (sends) {
        const bool invalidWrite = failsOpen(bootOpens_ + 1);
        std::uint32_t code = 0;
        if (invalidWrite) {
            writeAttempts = 51;
            code = kErrorInvalidHandle;
        } else if (f0.writeFailures >= 51) {
            writeAttempts = 51;
            writeLeft -= 51;
            code = f0.writeError;
        } else {
            writeAttempts = f0.writeFailures + 1;
            writeLeft = 0;
            if (f0.writeHangs) code = kErrorTimeout;
            else written = true;
        }
        if (!written) expectOut = "WriteFile: failed to write to USB device - error=" + std::to_string(code) + "\n";
    }
    const std::uint64_t writtenAt = t0 + (sends && !written && f0.writeHangs && !failsOpen(bootOpens_ + 1) &&
                                                  f0.writeFailures < 51
                                              ? kWriteAttemptTimeoutMs
                                              : 0);
    const std::uint64_t deadline = writtenAt + (exp == Export::Erase ? kEraseReadTimeoutMs : kReadTimeoutMs);

    // --- the call -----------------------------------------------------------
    std::uint8_t version[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    std::uint32_t result = 0;
    ::testing::internal::CaptureStdout();
    switch (exp) {
        case Export::Presence: result = DLL_IsDeviceConnected(); break;
        case Export::Erase: result = DLL_EraseFlash(); break;
        case Export::Record: result = DLL_FlashHexRecord(record.null ? nullptr : record.text.c_str()); break;
        case Export::Version: DLL_GetBootloaderVersion(versionNull ? nullptr : version); break;
        case Export::Jump: DLL_JumpToApplication(); break;
    }
    const std::string out = ::testing::internal::GetCapturedStdout();

    // --- the device's view --------------------------------------------------
    auto& log = boot_->state().log;
    const sim::CommandRecord* entry = log.empty() ? nullptr : &log.back();
    std::optional<std::vector<std::uint8_t>> reply;  // the report the device sent in answer, as sent
    std::uint64_t replyDelay = 0;
    if (entry != nullptr && tamper_->sent) {
        reply = tamper_->sent;
        replyDelay = tamper_->delayMs;
    } else if (entry != nullptr && entry->replied) {
        const std::uint8_t command = entry->command.value_or(0);
        std::vector<std::uint8_t> payload{entry->accepted ? command : kNak};
        if (!entry->accepted) payload.push_back(command);
        if (entry->accepted && command == kVersion)
            payload.insert(payload.end(), boot_->config().version.begin(), boot_->config().version.end());
        reply = std::vector<std::uint8_t>{0x00};
        const auto frame = frameOf(payload);
        reply->insert(reply->end(), frame.begin(), frame.end());
        reply->resize(65, 0x00);
        replyDelay = (entry->accepted && command == kErase ? boot_->config().eraseReplyDelayMs
                                                           : boot_->config().replyDelayMs) +
                     boot_->faults.extraDelayMs;
    }
    const std::uint64_t replyAt = t0 + replyDelay;
    const bool done = reads && written && f0.readFailures == 0 && reply && replyAt <= deadline &&
                      !(detachAt_ && *detachAt_ <= replyAt);
    if (reads && !done) expectOut += "USB read failed\n";
    std::vector<std::uint8_t> data(64, 0x00);  // the reply packet as the host holds it
    if (done)
        for (std::size_t i = 1; i < reply->size() && i <= 64; ++i) data[i - 1] = (*reply)[i];

    auto ctx = [&] {
        std::string text = "seed " + std::to_string(seed_) + " step " + std::to_string(index) + ": " + kExportNames[static_cast<int>(exp)] +
                           " with fault " + kFaultNames[fault];
        if (exp == Export::Record) text += ", record \"" + record.text.substr(0, record.text.find('\0')) + "\"";
        return text + " (replay with VELLIX_SOAK_SEED)";
    };

    // --- the checks ---------------------------------------------------------
    EXPECT_EQ(out, expectOut) << ctx();
    switch (exp) {
        case Export::Presence: EXPECT_EQ(result, found ? 1u : 0u) << ctx(); break;
        case Export::Erase: EXPECT_EQ(result, done && opensWith(data, kErase) ? 1u : 0u) << ctx(); break;
        case Export::Record: EXPECT_EQ(result, done && opensWith(data, kRecord) ? 1u : 0u) << ctx(); break;
        case Export::Version: {
            const auto want = done ? versionIn(data) : std::array<std::uint8_t, 3>{0, 0, 0};
            if (versionNull)
                EXPECT_EQ(std::vector<int>(version, version + 4), (std::vector<int>{0xEE, 0xEE, 0xEE, 0xEE})) << ctx();
            else
                EXPECT_EQ(std::vector<int>(version, version + 4), (std::vector<int>{want[0], want[1], want[2], 0xEE}))
                    << ctx();
            break;
        }
        case Export::Jump: break;
    }
    EXPECT_EQ(w.openHandleCount(), 0u) << ctx();
    EXPECT_EQ(w.openSetCount(), 0u) << ctx();
    for (sim::InterfaceId id = 0; id < w.interfaceCount(); ++id) EXPECT_EQ(w.pendingInput(id), 0u) << ctx();
    EXPECT_TRUE(w.violations.empty()) << ctx() << ": " << w.violations.front();
    EXPECT_EQ(w.count("WriteFile"), writeAttempts) << ctx();
    EXPECT_EQ(w.count("ReadFile"), reads ? 1u : 0u) << ctx();
    EXPECT_EQ(w.faults(bootId_).writeFailures, writeLeft) << ctx();
    EXPECT_EQ(w.faults(bootId_).readFailures, reads && f0.readFailures ? f0.readFailures - 1 : f0.readFailures) << ctx();
    EXPECT_LE(w.now() - t0, deadline - t0) << ctx() << ": waited past its limits";

    // Exactly one report reached the device per successful write, and it was carried out as planned.
    EXPECT_EQ(log.size(), written ? 1u : 0u) << ctx();
    if (written && entry != nullptr) {
        static constexpr std::uint8_t kCodes[] = {0, kErase, kRecord, kVersion, kJump};
        EXPECT_EQ(entry->command, kCodes[static_cast<int>(exp)]) << ctx();
        const bool wantAccepted = processes && (exp != Export::Record || record.deviceAccepts);
        EXPECT_EQ(entry->accepted, wantAccepted) << ctx() << ": device says " << entry->reason;
        if (entry->accepted) {
            ++accepted_;
            if (!done && exp != Export::Jump) ++acksLost_;
            if (exp == Export::Erase) {
                std::fill(shadow_.begin(), shadow_.end(), 0xFF);
                mode_ = Addressing::None;
                base_ = 0;
            }
            if (exp == Export::Record) {
                apply(record);
                if (record.type == 0x00 && !record.addresses.empty()) {
                    EXPECT_EQ(entry->address, record.addresses[0]) << ctx();
                    EXPECT_EQ(entry->length, record.data.size()) << ctx();
                }
            }
        } else {
            ++refused_;
        }
    }
    if (exp == Export::Record && record.hostRefuses) ++hostRefused_;
    if (reachesFind && !found) ++notFound_;
    for (const auto& v : boot_->state().violations)
        EXPECT_EQ(v.kind, sim::ViolationKind::NorBitSet) << ctx() << ": " << v.detail;
    EXPECT_TRUE(boot_->state().flash == shadow_) << ctx() << ": the flash changed without an accepted command";

    // --- between calls --------------------------------------------------------
    const bool jumpAccepted = exp == Export::Jump && entry != nullptr && entry->accepted;
    for (const auto& c : w.calls)
        if (c.op == "CreateFileW" && c.detail.rfind(sim::toUtf8(bootPath_) + ", ", 0) == 0) ++bootOpens_;
    w.clearLogs();
    log.clear();
    boot_->state().violations.clear();
    clearOneCallFaults();
    // A reply the host did not take must not reach the next call: a host
    // that gave up waits a while before it tries again.
    const bool replyLeft = reply.has_value() && !done;
    w.advance(replyLeft ? kFlushMs : static_cast<std::uint64_t>(roll(0, 3)));
    if (detachAt_ && *detachAt_ <= w.now()) detachAt_.reset();
    if (jumpAccepted && boot_->config().jumpDetachDelayMs > 0 && w.present(bootId_)) {
        const std::uint64_t at = t0 + boot_->config().jumpDetachDelayMs;
        if (at > w.now()) detachAt_ = std::min(detachAt_.value_or(at), at);
    }
    return !::testing::Test::HasFailure();
}

void Soak::printSummary() const {
    std::size_t total = 0;
    for (std::size_t n : calls_) total += n;
    std::printf("soak: seed %llu, %zu calls:", static_cast<unsigned long long>(seed_), total);
    for (int i = 0; i < 5; ++i) std::printf(" %s %zu", kExportNames[i], calls_[i]);
    std::printf("\nsoak: faults injected:");
    for (int i = 0; i < kFaultKinds; ++i) std::printf(" %s %zu", kFaultNames[i], faults_[i]);
    std::printf("\nsoak: device accepted %zu, refused %zu, acknowledgements lost %zu; records refused by the host %zu;"
                " calls without a device %zu; power cycles %zu\n",
                accepted_, refused_, acksLost_, hostRefused_, notFound_, powerCycles_);
    std::fflush(stdout);
}

TEST(FaultSoak, EveryCallKeepsTheContract) {
    const std::uint64_t seed = envNumber("VELLIX_SOAK_SEED", std::random_device{}());
    const std::uint64_t calls = envNumber("VELLIX_SOAK_CALLS", 15'000);
    std::printf("soak: seed %llu (replay with VELLIX_SOAK_SEED=%llu), %llu calls\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(calls));
    std::fflush(stdout);
    Soak soak(seed);
    soak.setUp();
    std::size_t i = 0;
    while (i < calls && soak.step(i)) ++i;
    soak.printSummary();
    EXPECT_EQ(i, calls) << "stopped at the first failing call; seed " << seed;
    sim::world().reset();
}

// Whole flashes over the flasher's single link: erase, every record of a
// random image, version, maybe the jump, while one fault strikes at a random
// moment of the run. After each flash:
//   - no handle, interface set or input is left;
//   - the flash holds exactly what the accepted commands in the device's own
//     log wrote, acknowledged or not;
//   - a flash reported good left exactly the image on a blank device, and
//     every record it counts as acknowledged was accepted by the device;
//   - after a failed step nothing more went over the link.
TEST(FaultSoak, WholeFlashesOverOneLink) {
    const std::uint64_t seed = envNumber("VELLIX_SOAK_SEED", std::random_device{}());
    const std::uint64_t flashes = envNumber("VELLIX_SOAK_FLASHES", 300);
    std::printf("flash soak: seed %llu (replay with VELLIX_SOAK_SEED=%llu), %llu flashes\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(flashes));
    std::mt19937_64 rng(seed);
    auto roll = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const char* kKinds[] = {"none", "write-failures", "read-failure", "silent", "drop-reply",
                            "late-reply", "unplug", "garbage-reply", "oversized-reply"};
    std::size_t kinds[9] = {};
    std::size_t good = 0, records = 0, acknowledged = 0, acksLost = 0;
    flash::Clock clock{nullptr, [](void*) { return sim::world().now(); },
                     [](void*, std::uint32_t ms) { sim::world().advance(ms); }};

    for (std::uint64_t n = 0; n < flashes && !::testing::Test::HasFailure(); ++n) {
        auto& w = sim::world();
        w.reset();
        sim::BootloaderConfig config;
        config.flashSize = kFlashSize;
        config.version = {std::uint8_t(roll(0, 255)), std::uint8_t(roll(0, 255)), std::uint8_t(roll(0, 255))};
        auto boot = std::make_shared<sim::Bootloader>(config);
        std::fill(boot->state().flash.begin(), boot->state().flash.end(), 0x00);
        auto tamper = std::make_shared<ReplyTamper>(boot);
        tamper->rng = &rng;
        tamper->neverAcknowledges = true;
        const auto id = w.attachBootloader(tamper);

        // A random image: a few runs anywhere in the flash, one maybe across 64 KiB.
        std::vector<flash::ImageRun> runs;
        std::uint32_t at = static_cast<std::uint32_t>(roll(0, 0x100));
        for (int r = roll(1, 4); r > 0 && at < kFlashSize - 0x1000; --r) {
            flash::ImageRun run{at, {}};
            for (int i = roll(1, 700); i > 0; --i) run.bytes.push_back(static_cast<std::uint8_t>(roll(0, 255)));
            at += static_cast<std::uint32_t>(run.bytes.size() + roll(1, 0xC000));
            runs.push_back(std::move(run));
        }
        const flash::ParseResult parsed = flash::parseHexFile(flash::toIntelHex(runs), nullptr);
        ASSERT_TRUE(parsed.ok()) << parsed.errors.front().reason;
        const auto plan = roll(0, 1) ? flash::planPackedRecords(parsed.file) : flash::planFileRecords(parsed.file);
        records += plan.records.size();

        // One fault, struck at a random moment of the run (each reply takes virtual time).
        const int kind = roll(0, 8);
        ++kinds[kind];
        const std::uint64_t strike = static_cast<std::uint64_t>(roll(0, 40 + static_cast<int>(plan.records.size())));
        w.schedule(strike, [&, kind, id](sim::World& world) {
            if (!world.present(id)) return;
            sim::InterfaceFaults& f = world.faults(id);
            switch (kind) {
                case 1: f.writeFailures = static_cast<std::uint32_t>(roll(1, 120)); break;
                case 2: f.readFailures = 1; break;
                case 3: boot->faults.silent = true; break;
                case 4: boot->faults.dropReplies = 1; break;
                case 5: boot->faults.extraDelayMs = roll(0, 1) ? 5'000 : 70'000; break;
                case 6: world.detach(id); break;
                case 7: tamper->mode = Tamper::Garbage; break;
                case 8: tamper->mode = Tamper::Oversized; break;
                default: break;
            }
        });

        flash::FlashReport report;
        std::size_t steps = 0;
        {
            flash::Session session(simulatedBackend(), flash::SessionLimits{}, clock, nullptr, nullptr);
            const flash::OpenResult opened = session.open(0, false);
            if (opened.status != flash::OpenStatus::Opened) continue;  // unplugged before it began
            report = session.flash(plan.records, flash::FlashOptions{true, roll(0, 1) == 1});
            steps = session.requestsSent();
        }
        const std::string ctx = "seed " + std::to_string(seed) + " flash " + std::to_string(n) + " fault " +
                                kKinds[kind] + " (replay with VELLIX_SOAK_SEED)";
        EXPECT_EQ(w.openHandleCount(), 0u) << ctx;
        EXPECT_EQ(w.openSetCount(), 0u) << ctx;
        EXPECT_EQ(w.pendingInput(id), 0u) << ctx;
        EXPECT_TRUE(w.violations.empty()) << ctx << ": " << w.violations.front();
        EXPECT_TRUE(boot->state().violations.empty()) << ctx << ": " << boot->state().violations.front().detail;

        // The device's log against the reports that reached it, one for one.
        const auto sent = w.writtenTo(id);
        const auto& log = boot->state().log;
        ASSERT_EQ(sent.size(), log.size()) << ctx;
        std::vector<std::uint8_t> shadow(kFlashSize, 0x00);
        for (std::size_t i = 0; i < log.size(); ++i) {
            if (!log[i].accepted) continue;
            if (log[i].command == kErase) std::fill(shadow.begin(), shadow.end(), 0xFF);
            if (log[i].command == kRecord && log[i].recordType == 0x00) {
                // The record's data bytes as they went out: frame payload 03, count, offset, type, data, checksum.
                std::vector<std::uint8_t> payload;
                for (std::size_t k = 2; k < 65 && sent[i][k] != kEot; ++k)
                    payload.push_back(sent[i][sent[i][k] == kDle ? ++k : k]);
                for (std::uint32_t b = 0; b < log[i].length; ++b) shadow[log[i].address + b] &= payload[5 + b];
            }
        }
        EXPECT_TRUE(boot->state().flash == shadow) << ctx << ": the flash changed without an accepted command";

        // Records counted as acknowledged were accepted; the one that failed may have been too.
        for (std::size_t r = 0; r < report.acknowledged; ++r)
            EXPECT_TRUE(log.at(1 + r).accepted) << ctx << ": record " << r;
        acknowledged += report.acknowledged;
        if (report.failedRecord && 1 + *report.failedRecord < log.size() && log[1 + *report.failedRecord].accepted)
            ++acksLost;
        if (!report.ok()) {
            // Nothing after the failing step: erase, the acknowledged records, the
            // failing one (or the version, then the jump, once all went through).
            EXPECT_LE(steps, 1 + report.acknowledged + 1 + (report.last.kind == flash::StepKind::Jump ? 1 : 0)) << ctx;
            EXPECT_LE(sent.size(), steps) << ctx;
        } else {
            ++good;
            EXPECT_EQ(report.acknowledged, plan.records.size()) << ctx;
            std::vector<std::uint8_t> want(kFlashSize, 0xFF);
            for (const auto& run : runs) std::copy(run.bytes.begin(), run.bytes.end(), want.begin() + run.address);
            EXPECT_TRUE(boot->state().flash == want) << ctx << ": a good flash left another image";
            ASSERT_TRUE(report.version.has_value()) << ctx;
            if (kind != 7) {  // a version reply is read by position, unchecked: garbage can decode
                EXPECT_EQ(std::vector<int>({report.version->versionHigh, report.version->versionLow,
                                            report.version->versionExtra}),
                          std::vector<int>(config.version.begin(), config.version.end()))
                    << ctx;
            }
        }
    }
    std::printf("flash soak: seed %llu, %llu flashes, %zu good, %zu records planned, %zu acknowledged, %zu lost "
                "acknowledgements; faults:",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(flashes), good, records,
                acknowledged, acksLost);
    for (int k = 0; k < 9; ++k) std::printf(" %s %zu", kKinds[k], kinds[k]);
    std::printf("\n");
    sim::world().reset();
}

}  // namespace
}  // namespace vellix::testing
