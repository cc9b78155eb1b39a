// Text at the C interface: UTF-8 in and out (flash/text.h), file names
// and system errors as this system has them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "flash/text.h"

namespace vellix::api {

using flash::fromUtf8;
using flash::hexAddress;
using flash::hexBytes;

// A file name given as UTF-8, as the file system takes it: bytes as they
// are on POSIX, wide characters on Windows (nothing when not UTF-8 there).
std::optional<std::filesystem::path> fileSystemPath(const std::string& text);

// "system error 19, No such device": a code the system gave (errno on
// Linux, with its text), as a message names it.
std::string systemError(std::uint32_t code);

}  // namespace vellix::api
