#include "sim/bootloader.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace vellix::sim {
namespace {

constexpr std::uint8_t kSoh = 0x01;
constexpr std::uint8_t kEot = 0x04;
constexpr std::uint8_t kDle = 0x10;
constexpr std::uint8_t kErased = 0xFF;

// CRC-16/XMODEM a bit at a time: deliberately not the host's nibble table.
std::uint16_t crcXmodem(const std::uint8_t* data, std::size_t n) {
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc = static_cast<std::uint16_t>(crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

bool needsEscape(std::uint8_t b) { return b == kSoh || b == kEot || b == kDle; }

std::string hex8(unsigned v) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", v & 0xFF);
    return text;
}

std::string hex32(std::uint64_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(v));
    return text;
}

}  // namespace

Packet64 encodeFrame(const std::vector<std::uint8_t>& payload) {
    Packet64 out{};
    std::size_t pos = 0;
    out[pos++] = kSoh;
    auto put = [&](std::uint8_t b) {
        if (needsEscape(b)) out[pos++] = kDle;
        out[pos++] = b;
    };
    for (std::uint8_t b : payload) put(b);
    const std::uint16_t crc = crcXmodem(payload.data(), payload.size());
    put(static_cast<std::uint8_t>(crc & 0xFF));
    put(static_cast<std::uint8_t>(crc >> 8));
    out[pos] = kEot;
    return out;
}

// One report read as a frame: the unescaped payload (command, data, CRC).
struct Bootloader::Frame {
    bool ok = false;
    std::string problem;               // why it is malformed
    std::vector<std::uint8_t> payload; // command and data, CRC removed once ok
    std::size_t trailingNonZero = 0;   // bytes after EOT that are not 0x00
};

Bootloader::Bootloader(BootloaderConfig config) : config_(std::move(config)) {
    if (config_.version.size() != 2 && config_.version.size() != 3)
        throw std::invalid_argument("a bootloader version has 2 or 3 bytes");
    if (std::uint64_t{config_.flashBase} + config_.flashSize > 0x1'0000'0000ull)
        throw std::invalid_argument("the flash runs past the 32-bit address space");
    state_.flashBase = config_.flashBase;
    if (config_.holdsImage) state_.flash.assign(config_.flashSize, kErased);
    state_.log = RecentLog<CommandRecord>(config_.logLimit);
}

const char* toString(ViolationKind kind) {
    switch (kind) {
        case ViolationKind::MalformedFrame: return "malformed frame";
        case ViolationKind::TrailingBytes: return "non-zero bytes after EOT";
        case ViolationKind::NorBitSet: return "programming would set a flash bit";
        case ViolationKind::ReportId: return "report ID not 0";
    }
    return "?";
}

std::vector<std::uint8_t> Bootloader::read(std::uint32_t address, std::size_t count) const {
    const std::uint64_t start = address;
    if (start < state_.flashBase || start - state_.flashBase + count > state_.flash.size())
        throw std::out_of_range("read outside the flash: " + hex32(start) + " + " + std::to_string(count));
    const auto first = state_.flash.begin() + static_cast<std::ptrdiff_t>(start - state_.flashBase);
    return {first, first + static_cast<std::ptrdiff_t>(count)};
}

bool Bootloader::blank() const {
    return std::all_of(state_.flash.begin(), state_.flash.end(), [](std::uint8_t b) { return b == kErased; });
}

std::size_t Bootloader::count(ViolationKind kind) const {
    return static_cast<std::size_t>(std::count_if(state_.violations.begin(), state_.violations.end(),
                                                  [&](const Violation& v) { return v.kind == kind; }));
}

void Bootloader::violation(World& world, ViolationKind kind, std::string detail, std::uint32_t address) {
    ++state_.violationCount;
    if (state_.violations.size() < kViolationLimit)
        state_.violations.push_back({world.now(), kind, address, std::move(detail)});
}

void Bootloader::powerUp() {
    resetAddressing();
    state_.jumped = false;
    state_.endOfFileSeen = false;
    busyUntilUs_ = 0;
}

void Bootloader::resetAddressing() {
    state_.addressMode = AddressMode::None;
    state_.addressBase = 0;
}

void Bootloader::onOutputReport(World& world, InterfaceId self, const Report& report) {
    CommandRecord entry;
    entry.timeMs = world.now();
    const auto& usb = world.settings(self).usb;
    if (usb && !usb->flowControl && world.nowUs() < busyUntilUs_ && !state_.jumped && !faults.silent) {
        // One buffer, and it still holds the command being carried out.
        entry.reason = "lost: it came while the device was busy with the command before";
        state_.log.push_back(std::move(entry));
        return;
    }
    if (report[0] != 0) violation(world, ViolationKind::ReportId, "report ID " + hex8(report[0]));

    // Decode the 64 data bytes with no help from the host's codec.
    const std::uint8_t* p = report.data() + 1;
    constexpr std::size_t n = 64;
    Frame frame;
    std::size_t eot = n;
    if (p[0] != kSoh) {
        frame.problem = "no SOH at position 0 (" + hex8(p[0]) + ")";
    } else {
        for (std::size_t i = 1; i < n && frame.problem.empty();) {
            const std::uint8_t b = p[i];
            if (b == kDle) {
                if (i + 1 == n) {
                    frame.problem = "DLE at the last position";
                    break;
                }
                frame.payload.push_back(p[i + 1]);
                i += 2;
            } else if (b == kEot) {
                eot = i;
                break;
            } else if (b == kSoh) {
                frame.problem = "plain SOH at position " + std::to_string(i);
            } else {
                frame.payload.push_back(b);
                ++i;
            }
        }
        if (frame.problem.empty() && eot == n) frame.problem = "no EOT within the report";
        if (frame.problem.empty() && frame.payload.size() < 3)
            frame.problem = "too short: " + std::to_string(frame.payload.size()) + " payload bytes, CRC included";
        if (frame.problem.empty()) {
            const std::size_t body = frame.payload.size() - 2;
            const auto got = static_cast<std::uint16_t>(frame.payload[body] | (frame.payload[body + 1] << 8));
            const std::uint16_t want = crcXmodem(frame.payload.data(), body);
            if (got != want) {
                frame.problem = "CRC " + hex32(got) + " where " + hex32(want) + " was due";
            } else {
                frame.payload.resize(body);
                frame.ok = true;
            }
        }
    }
    if (!frame.payload.empty()) entry.command = frame.payload[0];
    if (eot < n)
        for (std::size_t i = eot + 1; i < n; ++i)
            if (p[i] != 0) ++frame.trailingNonZero;

    if (!frame.ok) violation(world, ViolationKind::MalformedFrame, frame.problem);
    if (frame.trailingNonZero)
        violation(world, ViolationKind::TrailingBytes,
                  std::to_string(frame.trailingNonZero) + " non-zero bytes after EOT at position " +
                      std::to_string(eot));

    if (state_.jumped) {
        entry.reason = "the bootloader has left for the application";
    } else if (faults.silent) {
        entry.reason = "silent: not carried out";
    } else if (!frame.ok) {
        refuse(world, self, config_.onMalformedFrame, entry, "malformed frame: " + frame.problem);
    } else {
        handle(world, self, frame, entry);
    }
    if (entry.accepted) ++state_.acceptedCount;
    if (entry.accepted && entry.command == std::uint8_t{0x02}) state_.programmed.clear();
    if (entry.accepted && entry.command == std::uint8_t{0x03} && entry.recordType == std::uint8_t{0} && entry.length > 0) {
        auto& p = state_.programmed;
        if (!p.empty() && std::uint64_t{p.back().first} + p.back().second == entry.address)
            p.back().second += entry.length;
        else
            p.emplace_back(entry.address, entry.length);
    }
    state_.log.push_back(std::move(entry));
}

void Bootloader::handle(World& world, InterfaceId self, const Frame& frame, CommandRecord& entry) {
    const std::uint8_t command = frame.payload[0];
    const std::vector<std::uint8_t> data(frame.payload.begin() + 1, frame.payload.end());
    const auto noData = [&](const char* name) {
        if (data.empty()) return true;
        refuse(world, self, config_.onRefusedCommand, entry,
               std::string(name) + " takes no data bytes, got " + std::to_string(data.size()));
        return false;
    };

    switch (command) {
        case kBootEraseFlash:
            if (!noData("erase")) return;
            std::fill(state_.flash.begin(), state_.flash.end(), kErased);
            resetAddressing();
            state_.startAddress.reset();
            state_.startRecordType.reset();
            state_.endOfFileSeen = false;
            entry.accepted = true;
            reply(world, self, {kBootEraseFlash}, workUs(world, self, Work::Erase, 0), entry);
            return;
        case kBootGetVersion: {
            if (!noData("version")) return;
            std::vector<std::uint8_t> payload{kBootGetVersion};
            for (std::uint8_t b : config_.version) payload.push_back(b);
            entry.accepted = true;
            reply(world, self, payload, workUs(world, self, Work::Other, 0), entry);
            return;
        }
        case kBootFlashRecord:
            handleRecord(world, self, data, entry);
            return;
        case kBootJump:
            if (!noData("jump")) return;
            state_.jumped = true;
            entry.accepted = true;
            if (config_.jumpDetachDelayMs == 0) {
                world.detach(self);
            } else {
                world.scheduleAfter(config_.jumpDetachDelayMs, [self](World& w) {
                    if (w.present(self)) w.detach(self);
                });
            }
            return;
        default:
            refuse(world, self, config_.onRefusedCommand, entry, "unknown command " + hex8(command));
            return;
    }
}

void Bootloader::handleRecord(World& world, InterfaceId self, const std::vector<std::uint8_t>& rec,
                              CommandRecord& entry) {
    const auto bad = [&](std::string why) { refuse(world, self, config_.onRefusedCommand, entry, std::move(why)); };
    // A std::string first: GCC 12 takes "text" + std::string&& here for an overlapping copy (-Wrestrict).
    if (rec.size() < 5) return bad(std::string("record of ") + std::to_string(rec.size()) + " bytes, at least 5 needed");
    const std::size_t count = rec[0];
    if (count != rec.size() - 5)
        return bad("record byte count " + std::to_string(count) + " but " + std::to_string(rec.size() - 5) +
                   " data bytes");
    unsigned sum = 0;
    for (std::uint8_t b : rec) sum += b;
    if ((sum & 0xFF) != 0) return bad("record checksum " + hex8(rec.back()) + " wrong (sum " + hex8(sum) + ")");

    const std::uint8_t type = rec[3];
    const std::uint32_t offset = (std::uint32_t{rec[1]} << 8) | rec[2];
    const std::uint8_t* bytes = rec.data() + 4;
    entry.recordType = type;
    const auto needCount = [&](std::size_t want) {
        if (count == want) return true;
        bad("record type " + hex8(type) + " with byte count " + std::to_string(count) + ", " +
            std::to_string(want) + " required");
        return false;
    };
    const auto ack = [&] {
        entry.accepted = true;
        const Work work = type == 0x00 ? Work::Program : Work::Other;
        reply(world, self, {kBootFlashRecord}, workUs(world, self, work, count), entry);
    };

    switch (type) {
        case 0x00: {
            // Every byte's address first: a record that reaches outside the
            // flash is refused whole.
            std::vector<std::uint64_t> addresses(count);
            for (std::size_t i = 0; i < count; ++i) {
                addresses[i] = state_.addressMode == AddressMode::Segment
                                   ? std::uint64_t{state_.addressBase} + ((offset + i) & 0xFFFF)
                                   : std::uint64_t{state_.addressBase} + offset + i;
                const std::uint64_t base = state_.flashBase;
                if (addresses[i] < base || addresses[i] >= base + config_.flashSize)
                    return bad("data at " + hex32(addresses[i]) + " outside the flash " + hex32(base) + ".." +
                               hex32(base + config_.flashSize - 1));
            }
            std::size_t setting = 0;
            std::uint64_t firstSetting = 0;
            for (std::size_t i = 0; i < count && config_.holdsImage; ++i) {
                std::uint8_t& cell = state_.flash[addresses[i] - state_.flashBase];
                if (bytes[i] & ~cell) {
                    if (setting++ == 0) firstSetting = addresses[i];
                }
                cell &= bytes[i];
            }
            if (setting)
                violation(world, ViolationKind::NorBitSet,
                          std::to_string(setting) + " bytes would set bits, first at " + hex32(firstSetting),
                          static_cast<std::uint32_t>(firstSetting));
            entry.address = count ? static_cast<std::uint32_t>(addresses[0])
                                  : static_cast<std::uint32_t>(std::uint64_t{state_.addressBase} + offset);
            entry.length = static_cast<std::uint32_t>(count);
            return ack();
        }
        case 0x01:
            if (!needCount(0)) return;
            state_.endOfFileSeen = true;
            resetAddressing();
            return ack();
        case 0x02:
        case 0x04: {
            if (!needCount(2)) return;
            const std::uint32_t value = (std::uint32_t{bytes[0]} << 8) | bytes[1];
            state_.addressMode = type == 0x02 ? AddressMode::Segment : AddressMode::Linear;
            state_.addressBase = type == 0x02 ? value << 4 : value << 16;
            return ack();
        }
        case 0x03:
        case 0x05:
            if (!needCount(4)) return;
            state_.startAddress = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                                  (std::uint32_t{bytes[2]} << 8) | bytes[3];
            state_.startRecordType = type;
            return ack();
        default:
            return bad("unknown record type " + hex8(type));
    }
}

std::uint64_t Bootloader::workUs(const World& world, InterfaceId self, Work work, std::size_t bytes) const {
    const std::uint64_t extra = faults.extraDelayMs * 1000;
    const auto& usb = world.settings(self).usb;
    if (!usb) return (work == Work::Erase ? config_.eraseReplyDelayMs : config_.replyDelayMs) * 1000 + extra;
    switch (work) {
        case Work::Erase: return usb->eraseUs + usb->commandUs + extra;
        case Work::Program: return (bytes + 3) / 4 * usb->programUsPer4Bytes + usb->commandUs + extra;
        case Work::Other: return usb->commandUs + extra;
    }
    return extra;
}

void Bootloader::reply(World& world, InterfaceId self, const std::vector<std::uint8_t>& payload,
                       std::uint64_t delayUs, CommandRecord& entry) {
    busyUntilUs_ = world.nowUs() + delayUs;
    if (faults.dropReplies > 0) {
        --faults.dropReplies;
        return;
    }
    world.sendInputUs(self, encodeFrame(payload), delayUs);
    entry.replied = true;
}

void Bootloader::refuse(World& world, InterfaceId self, RefusalReply policy, CommandRecord& entry,
                        std::string reason) {
    entry.accepted = false;
    entry.reason = std::move(reason);
    if (policy == RefusalReply::Silent) return;
    std::vector<std::uint8_t> payload{kBootNak};
    if (entry.command) payload.push_back(*entry.command);
    reply(world, self, payload, workUs(world, self, Work::Other, 0), entry);
}

}  // namespace vellix::sim
