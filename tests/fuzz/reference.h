// A second, deliberately plain codec for the fuzz targets to judge the
// library against: bit-serial CRC, frames built and read through vectors,
// hex pairs read by the standard stream extraction itself. Nothing here is
// shared with the library's own code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vellix::fuzz {

using Bytes = std::vector<std::uint8_t>;

// A failed check: say what, then abort so that libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                          \
    do {                                                                          \
        if (!(cond)) {                                                            \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                         \
        }                                                                         \
    } while (0)

inline std::uint16_t refCrc(const Bytes& data) {
    std::uint16_t crc = 0;
    for (std::uint8_t byte : data) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool feedback = ((crc & 0x8000) != 0) != (((byte >> bit) & 1) != 0);
            crc = static_cast<std::uint16_t>(crc << 1);
            if (feedback) crc = static_cast<std::uint16_t>(crc ^ 0x1021);
        }
    }
    return crc;
}

inline bool special(std::uint8_t b) { return b == 0x01 || b == 0x04 || b == 0x10; }

// SOH, payload and CRC (low byte first) with DLE escapes, EOT.
inline Bytes refFrame(Bytes payload) {
    const std::uint16_t crc = refCrc(payload);
    payload.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    payload.push_back(static_cast<std::uint8_t>(crc >> 8));
    Bytes frame{0x01};
    for (std::uint8_t b : payload) {
        if (special(b)) frame.push_back(0x10);
        frame.push_back(b);
    }
    frame.push_back(0x04);
    return frame;
}

// Reads a whole request frame back: the payload (CRC removed) when the
// frame is well formed and its CRC right, and where its EOT stands.
struct Decoded {
    Bytes payload;
    std::size_t eot = 0;
};
inline std::optional<Decoded> refReadRequest(const std::uint8_t* bytes, std::size_t n) {
    if (n == 0 || bytes[0] != 0x01) return std::nullopt;
    Bytes body;
    std::size_t i = 1;
    while (i < n && bytes[i] != 0x04) {
        if (bytes[i] == 0x01) return std::nullopt;  // a plain SOH inside a frame
        if (bytes[i] == 0x10) {
            if (i + 1 >= n || !special(bytes[i + 1])) return std::nullopt;  // only the three are escaped
            ++i;
        } else if (special(bytes[i])) {
            return std::nullopt;
        }
        body.push_back(bytes[i++]);
    }
    if (i >= n || body.size() < 3) return std::nullopt;
    const std::uint16_t got = static_cast<std::uint16_t>(body[body.size() - 2] | (body[body.size() - 1] << 8));
    body.resize(body.size() - 2);
    if (got != refCrc(body)) return std::nullopt;
    return Decoded{body, i};
}

// What base-16 formatted extraction of an int reads from the two
// characters; 0 when it reads no number.
inline std::uint8_t refPair(char first, char second) {
    std::istringstream in(std::string{first, second});
    int value = 0;
    in >> std::hex >> value;
    if (in.fail()) return 0;
    return static_cast<std::uint8_t>(value & 0xFF);
}

// A memory image byte by byte, from runs of {address, bytes}.
using Image = std::map<std::uint64_t, std::uint8_t>;

template <typename Runs>
Image imageOf(const Runs& runs) {
    Image image;
    for (const auto& run : runs)
        for (std::size_t i = 0; i < run.bytes.size(); ++i) image[run.address + i] = run.bytes[i];
    return image;
}

}  // namespace vellix::fuzz
