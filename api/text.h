// Text at the C interface: UTF-8 in and out, bytes and addresses in hex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vellix::api {

// Strict UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF) as
// UTF-16; nothing when the text is not UTF-8.
std::optional<std::u16string> fromUtf8(const std::string& text);

// A file name given as UTF-8, as the file system takes it: bytes as they
// are on POSIX, wide characters on Windows (nothing when not UTF-8 there).
std::optional<std::filesystem::path> fileSystemPath(const std::string& text);

// "01 15 03 ...": the first n bytes.
std::string hexBytes(const std::uint8_t* bytes, std::size_t n);
// "0x0001F000"
std::string hexAddress(std::uint32_t address);

// "system error 19, No such device": a code the system gave (errno on
// Linux, with its text), as a message names it.
std::string systemError(std::uint32_t code);

}  // namespace vellix::api
