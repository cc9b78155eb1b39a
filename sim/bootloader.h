// A simulated bootloader: the device behind 04D8:003C as the host's peer.
//
// It is a strict model, not an echo. It reads every output report with its
// own frame decoder and CRC (nothing is shared with the host's codec, so a
// fault there cannot cancel out here), carries out erase, Intel HEX records,
// version and jump on a NOR flash image, and keeps what a test needs to find
// host faults: the image, a log of the latest commands with a count of all,
// and the violations of the protocol it saw.
//
// Attach it with
//     auto boot = std::make_shared<vellix::sim::Bootloader>();
//     const auto id = vellix::sim::world().attachBootloader(boot);
//
// Replies, frame for frame (SOH, escaped payload and CRC, EOT, zero fill):
//   erase        payload 02
//   record       payload 03
//   version      payload 01, then the two or three version bytes
//   jump         none: the device leaves its bootloader and detaches
//   refusal      payload 15 (NAK), then the refused command byte when one was
//                received. It opens SOH 15, so no command's acknowledgement
//                can be mistaken for it, and it decodes to at most 4 bytes, so
//                a host reading it as a version reply finds no version bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/world.h"

namespace vellix::sim {

inline constexpr std::uint8_t kBootGetVersion = 0x01;
inline constexpr std::uint8_t kBootEraseFlash = 0x02;
inline constexpr std::uint8_t kBootFlashRecord = 0x03;
inline constexpr std::uint8_t kBootJump = 0x05;
inline constexpr std::uint8_t kBootNak = 0x15;

// What the device does with a report it will not carry out.
enum class RefusalReply : std::uint8_t {
    Reject,  // answers with the NAK frame above
    Silent,  // answers nothing; the host runs into its read time limit
};

// Every default the flasher's sample, the bindings' tests and hosts rely on.
struct BootloaderConfig {
    // Memory map: 256 KiB from address 0, blank (0xFF) at power-up. Enough for
    // an image that crosses a 64 KiB boundary.
    std::uint32_t flashBase = 0x00000000;
    std::uint32_t flashSize = 0x40000;
    // false: data is checked against the memory map as ever but its bytes are
    // not kept (the flash stays empty), so that a device for timing alone
    // costs no memory however large its map.
    bool holdsImage = true;

    // The version reply's bytes: high, low and, when three are given, extra.
    // Exactly 2 or 3 bytes, else the constructor throws.
    std::vector<std::uint8_t> version{1, 2};

    // Reports that are not one well-formed frame (no SOH, bad escaping, no
    // EOT, too short, CRC mismatch).
    RefusalReply onMalformedFrame = RefusalReply::Reject;
    // Well-formed frames the device refuses: unknown command, data bytes on
    // a command that takes none, a bad or out-of-range record.
    RefusalReply onRefusedCommand = RefusalReply::Reject;

    // Virtual time from the request to its reply. An erase takes longer.
    // Under a UsbTiming on the interface, that timing is used instead.
    std::uint64_t replyDelayMs = 1;        // version, record, refusals
    std::uint64_t eraseReplyDelayMs = 40;  // erase
    // From the jump request to the device leaving the enumeration; 0 detaches
    // it during the write that carried the request.
    std::uint64_t jumpDetachDelayMs = 0;

    // Commands kept in the log (the latest ones; all are counted). A host that
    // needs the whole history, such as the flasher rebuilding the image it
    // programmed, sets kNoLogLimit.
    std::size_t logLimit = 10'000;
};

// Violations kept: the first ones, which tell most; later ones are counted.
inline constexpr std::size_t kViolationLimit = 1'000;

// Faults a test switches on at any time.
struct BootloaderFaults {
    // Takes every report and does nothing with it: no command is carried
    // out and nothing is answered, as a hung firmware would.
    bool silent = false;
    // Carries out the next this many commands but loses the reply each of
    // them would have sent (an acknowledgement or a refusal).
    std::uint32_t dropReplies = 0;
    // Added to every reply's delay.
    std::uint64_t extraDelayMs = 0;
};

enum class ViolationKind : std::uint8_t {
    MalformedFrame,  // the report held no usable frame
    TrailingBytes,   // non-zero bytes after EOT; the frame was still used
    NorBitSet,       // a record would have set an already cleared flash bit
    ReportId,        // an output report with an ID other than 0
};

struct Violation {
    std::uint64_t timeMs = 0;
    ViolationKind kind = ViolationKind::MalformedFrame;
    std::uint32_t address = 0;  // NorBitSet: the first byte concerned
    std::string detail;
};

// Which kind of extended address record was seen last.
enum class AddressMode : std::uint8_t {
    None,     // no 02 or 04 record since the last reset: base 0
    Segment,  // 02: base = value << 4, the 16-bit offset wraps within 64 KiB
    Linear,   // 04: base = value << 16
};

// One entry per output report the device received.
struct CommandRecord {
    std::uint64_t timeMs = 0;
    std::optional<std::uint8_t> command;  // none when the frame was too damaged to tell
    bool accepted = false;
    std::string reason;    // why it was not carried out; empty when accepted
    bool replied = false;  // a reply was sent (it may still be on its way)
    // FlashRecord only, once the record was parsed.
    std::optional<std::uint8_t> recordType;
    std::uint32_t address = 0;  // first byte programmed
    std::uint32_t length = 0;   // bytes programmed
};

// Everything the device holds. Tests may change it, e.g. to preload the flash
// with an old application before the host erases it.
struct BootloaderState {
    std::uint32_t flashBase = 0;
    std::vector<std::uint8_t> flash;  // flashSize bytes from flashBase (none without holdsImage)

    // Extended address state. Reset at power-up, by an erase and by an
    // end-of-file record: each of them starts a new programming pass.
    AddressMode addressMode = AddressMode::None;
    std::uint32_t addressBase = 0;
    // The last start address record (03: CS then IP; 05: EIP), raw 32 bits.
    std::optional<std::uint32_t> startAddress;
    std::optional<std::uint8_t> startRecordType;
    bool endOfFileSeen = false;

    bool jumped = false;  // once set, the device takes no further command

    RecentLog<CommandRecord> log{BootloaderConfig{}.logLimit};  // log.total(): every command received
    // The data records carried out since the last erase, as (address,
    // length) in the order carried out, each merged into the one before when
    // it follows on: what was programmed, however short the log.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> programmed;
    std::uint64_t acceptedCount = 0;  // commands carried out since power-up
    std::vector<Violation> violations;  // the first kViolationLimit
    std::uint64_t violationCount = 0;   // all of them
};

class Bootloader : public Device {
public:
    explicit Bootloader(BootloaderConfig config = {});

    void onOutputReport(World& world, InterfaceId self, const Report& report) override;
    std::uint64_t busyUntilUs() const override { return busyUntilUs_; }

    // Power comes back (the board plugged in again): the flash keeps what it
    // holds, the rest starts as at power-up, in the bootloader.
    void powerUp();

    const BootloaderConfig& config() const { return config_; }
    const BootloaderState& state() const { return state_; }
    BootloaderState& state() { return state_; }
    BootloaderFaults faults;

    // The flash bytes from address on; throws std::out_of_range beyond the flash.
    std::vector<std::uint8_t> read(std::uint32_t address, std::size_t count) const;
    std::uint8_t at(std::uint32_t address) const { return read(address, 1)[0]; }
    bool blank() const;  // every flash byte 0xFF
    std::size_t count(ViolationKind kind) const;  // among the violations kept
    const CommandRecord* lastCommand() const { return state_.log.empty() ? nullptr : &state_.log.back(); }

private:
    struct Frame;

    void handle(World& world, InterfaceId self, const Frame& frame, CommandRecord& entry);
    void handleRecord(World& world, InterfaceId self, const std::vector<std::uint8_t>& data, CommandRecord& entry);
    enum class Work : std::uint8_t { Erase, Program, Other };
    // How long the command takes before its reply is queued, in us.
    std::uint64_t workUs(const World& world, InterfaceId self, Work work, std::size_t bytes) const;
    void reply(World& world, InterfaceId self, const std::vector<std::uint8_t>& payload, std::uint64_t delayUs,
               CommandRecord& entry);
    void refuse(World& world, InterfaceId self, RefusalReply policy, CommandRecord& entry, std::string reason);
    void violation(World& world, ViolationKind kind, std::string detail, std::uint32_t address = 0);
    void resetAddressing();

    BootloaderConfig config_;
    BootloaderState state_;
    std::uint64_t busyUntilUs_ = 0;  // until the reply to the last command is queued
};

const char* toString(ViolationKind kind);

// A frame as this device writes its replies: SOH, the payload and its
// CRC-16 escaped, EOT, zeros to 64 bytes (the payload at most 29 bytes).
Packet64 encodeFrame(const std::vector<std::uint8_t>& payload);

}  // namespace vellix::sim
