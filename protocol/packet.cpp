#include "protocol/packet.h"

#include <array>

namespace vellix {
namespace {

// The carry-less product of each nibble with the polynomial 0x1021: one
// lookup advances the register by four bits.
constexpr std::array<std::uint16_t, 16> kCrcNibbleTable = [] {
    std::array<std::uint16_t, 16> table{};
    for (unsigned i = 0; i < table.size(); ++i)
        table[i] = static_cast<std::uint16_t>((i << 12) ^ (i << 5) ^ i);
    return table;
}();
static_assert(kCrcNibbleTable[1] == 0x1021 && kCrcNibbleTable[15] == 0xF1EF);

constexpr bool needsEscape(std::uint8_t value) { return value == kSoh || value == kEot || value == kDle; }

// The last position a payload or CRC byte may take: position 63 is kept for
// the closing EOT, so writePos never leaves 0..63 while a frame is built.
constexpr std::size_t kLastPayloadPos = kPacketBytes - 2;

bool overflow(Packet& packet) {
    packet.writePos = kFrameOverflow;
    return false;
}

}  // namespace

void beginFrame(Packet& packet, std::uint8_t command) {
    for (auto& b : packet.bytes) b = 0x00;
    packet.bytes[0] = kSoh;
    packet.writePos = 1;
    appendByte(packet, command);  // one or two bytes at position 1: always fits
}

bool appendByte(Packet& packet, std::uint8_t value) {
    if (packet.writePos == kFrameOverflow) return false;
    const std::size_t width = needsEscape(value) ? 2 : 1;
    // An escaped byte goes in whole or not at all: a lone DLE would swallow
    // whatever follows it on the device's side.
    if (packet.writePos + width - 1 > kLastPayloadPos) return overflow(packet);
    if (width == 2) packet.bytes[packet.writePos++] = kDle;
    packet.bytes[packet.writePos++] = value;
    return true;
}

bool appendCrc(Packet& packet) {
    if (packet.writePos == kFrameOverflow) return false;
    // Undo the escaping: the CRC covers the payload as the device decodes it.
    std::uint8_t payload[kPacketBytes];
    std::size_t length = 0;
    const std::size_t end = packet.writePos;
    for (std::size_t i = 1; i < end; ++i) {
        if (packet.bytes[i] == kDle && i + 1 < end) ++i;
        payload[length++] = packet.bytes[i];
    }
    const std::uint16_t crc = crc16(payload, length);
    return appendByte(packet, static_cast<std::uint8_t>(crc & 0xFF)) &&
           appendByte(packet, static_cast<std::uint8_t>(crc >> 8));
}

bool endFrame(Packet& packet) {
    if (packet.writePos >= kPacketBytes) return overflow(packet);  // kFrameOverflow included
    packet.bytes[packet.writePos] = kEot;
    return true;
}

std::uint16_t crc16(const std::uint8_t* data, std::size_t length) {
    std::uint16_t crc = 0x0000;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned b = data[i];
        crc = static_cast<std::uint16_t>((crc << 4) ^ kCrcNibbleTable[((crc >> 12) ^ (b >> 4)) & 0x0F]);
        crc = static_cast<std::uint16_t>((crc << 4) ^ kCrcNibbleTable[((crc >> 12) ^ b) & 0x0F]);
    }
    return crc;
}

bool acceptReply(const Packet& reply, std::uint8_t command) {
    std::size_t p = reply.bytes[0] == kDle ? 1 : 0;
    if (reply.bytes[p] != kSoh) return false;
    ++p;
    if (reply.bytes[p] == kDle) ++p;
    return reply.bytes[p] == command;
}

std::uint8_t unescapeReply(const Packet& reply, std::uint8_t (&out)[kPacketBytes]) {
    std::uint8_t count = 0;
    for (std::size_t i = 1; i < kPacketBytes; ++i) {
        if (reply.bytes[i] == kDle) {
            if (i == kPacketBytes - 1) break;  // the byte it marks was never received
            ++i;
        } else if (reply.bytes[i] == kEot) {
            break;
        }
        out[count++] = reply.bytes[i];
    }
    return count;
}

}  // namespace vellix
