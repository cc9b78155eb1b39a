// Nettle's SHA-256 (Debian's libnettle), in pieces that its length type takes.
#include <nettle/sha2.h>

#include <algorithm>

#include "digest/sha256.h"

namespace vellix::digest {

std::optional<Sha256> sha256(std::string_view bytes) noexcept {
    sha256_ctx ctx;
    sha256_init(&ctx);
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    for (std::size_t left = bytes.size(); left > 0;) {
        const std::size_t n = std::min<std::size_t>(left, std::size_t{1} << 30);
        sha256_update(&ctx, n, p);
        p += n;
        left -= n;
    }
    Sha256 d{};
    sha256_digest(&ctx, SHA256_DIGEST_SIZE, d.data());
    return d;
}

}  // namespace vellix::digest
