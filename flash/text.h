// Text as the hosts give it and show it: UTF-8 inside, UTF-16 where the
// backends take device paths, bytes and addresses in hex. Pure: the
// system's own conversions and words stay with each host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellix::flash {

// Whether the bytes are well-formed UTF-8: no overlong forms, no
// surrogates, nothing past U+10FFFF.
bool isUtf8(std::string_view text);

// Well-formed UTF-8 as UTF-16; nothing when the text is not UTF-8.
std::optional<std::u16string> fromUtf8(std::string_view text);

// UTF-8 as UTF-16, a byte that is not UTF-8 as U+FFFD.
std::u16string toUtf16(std::string_view text);

// UTF-16 (a device path) as UTF-8.
std::string toUtf8(const std::u16string& text);

// "01 15 03": the first n bytes.
std::string hexBytes(const std::uint8_t* bytes, std::size_t n);

// "0x0001F000"
std::string hexAddress(std::uint32_t address);

}  // namespace vellix::flash
