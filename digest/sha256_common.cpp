#include "digest/sha256.h"

#include <thread>

namespace vellix::digest {

// Below this a thread costs more than the hash.
constexpr std::size_t kHashBesideFrom = 256 * 1024;

std::optional<Sha256> sha256Beside(std::string_view bytes, const std::function<void()>& work) {
    std::optional<Sha256> digest;
    std::thread hasher;
    if (bytes.size() >= kHashBesideFrom) {
        try {
            hasher = std::thread([&] { digest = sha256(bytes); });
        } catch (...) {  // no thread to be had: in turn, below
        }
    }
    if (!hasher.joinable()) {
        digest = sha256(bytes);
        work();
        return digest;
    }
    try {
        work();
    } catch (...) {
        hasher.join();
        throw;
    }
    hasher.join();
    return digest;
}

std::string sha256Text(const Sha256& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * digest.size());
    for (std::uint8_t b : digest) {
        text += kDigits[b >> 4];
        text += kDigits[b & 0xF];
    }
    return text;
}

std::optional<Sha256> parseSha256(std::string_view text) noexcept {
    if (text.size() != 2 * Sha256{}.size()) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Sha256 d{};
    for (std::size_t i = 0; i < d.size(); ++i) {
        const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        d[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return d;
}

}  // namespace vellix::digest
