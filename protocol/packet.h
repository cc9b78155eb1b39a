// The bootloader's frame format: SOH, the escaped payload (command byte and
// data), the escaped CRC-16/XMODEM of the unescaped payload low byte first,
// EOT; zero-filled to 64 bytes. The same format carries requests and replies.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vellix {

inline constexpr std::uint8_t kSoh = 0x01;
inline constexpr std::uint8_t kEot = 0x04;
inline constexpr std::uint8_t kDle = 0x10;
inline constexpr std::size_t kPacketBytes = 64;

// writePos takes this value once a request has run out of room; every later
// building step then fails, so a frame that does not fit is never sent.
inline constexpr std::uint8_t kFrameOverflow = 0xFF;

struct Packet {
    std::uint8_t bytes[kPacketBytes];
    std::uint8_t writePos;  // where the next request byte goes (0..63), or kFrameOverflow
};

// Building a request never writes past position 63. Payload and CRC bytes
// go at most up to position 62, so that position 63 stays free for EOT and
// writePos stays within 0..63. The first step whose bytes do not fit writes
// nothing, sets writePos to kFrameOverflow and returns false; every later
// step then returns false too, until the next beginFrame.

// Zero-fills the packet, writes SOH and appends the command code.
void beginFrame(Packet& packet, std::uint8_t command);
// Appends one payload byte, escaped. False when it does not fit; an escaped
// byte goes in whole (DLE and byte) or not at all.
bool appendByte(Packet& packet, std::uint8_t value);
// Appends the CRC of the payload so far, escaped, low byte first. False when it does not fit.
bool appendCrc(Packet& packet);
// Writes EOT at writePos and leaves writePos pointing at it, so the frame is
// bytes[0..writePos]. False when the frame does not fit in 64 bytes (at this
// or any earlier step): such a packet must not be sent.
bool endFrame(Packet& packet);

// CRC-16/XMODEM a nibble at a time over a 16-entry table.
std::uint16_t crc16(const std::uint8_t* data, std::size_t length);

// True when the reply opens with SOH and then the command, each after at
// most one DLE. Reads at most positions 0 to 3; nothing else is checked.
bool acceptReply(const Packet& reply, std::uint8_t command);

// Writes the reply's data bytes, unescaped, from position 1 up to EOT (or
// position 63) into out; returns their count (0..63). Position 0 is skipped.
std::uint8_t unescapeReply(const Packet& reply, std::uint8_t (&out)[kPacketBytes]);

}  // namespace vellix
