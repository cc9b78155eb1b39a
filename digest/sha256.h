// SHA-256 of an input's bytes, as the system's own crypto library computes
// it (Nettle on Linux, BCrypt on Windows), and a digest as people write it:
// the 64 hex digits that sha256sum prints.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vellix::digest {

using Sha256 = std::array<std::uint8_t, 32>;

// Nothing when the system could not compute it (on Windows: BCrypt missing
// or failing).
std::optional<Sha256> sha256(std::string_view bytes) noexcept;

// The same, computed on a thread of its own while `work` runs on the
// calling one, so that hashing a large file costs next to nothing beside
// its check. A small input, or one when no thread can be had, is hashed in
// turn. Whatever `work` throws comes out once the hash is done.
std::optional<Sha256> sha256Beside(std::string_view bytes, const std::function<void()>& work);

// Lower-case, as sha256sum prints it.
std::string sha256Text(const Sha256& digest);

// Exactly 64 hex digits, either case; nothing for anything else.
std::optional<Sha256> parseSha256(std::string_view text) noexcept;

}  // namespace vellix::digest
