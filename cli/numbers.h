// Numbers from the command line, each with its range: a value that does not
// fit is refused, never wrapped or cut.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "device/device_link.h"
#include "flash/memory_map.h"

namespace vellix::cli {

using flash::MemoryMap;

// "VID:PID": two hexadecimal numbers of one to four digits, each with an
// optional 0x: 04D8:003C, 0x4d8:0x3c.
std::optional<DeviceId> parseDeviceId(std::string_view text);

// A whole number, decimal or 0x hexadecimal, from min to max.
std::optional<std::uint64_t> parseWhole(std::string_view text, std::uint64_t min, std::uint64_t max);

// A size in bytes: a whole number, optionally followed by K, M or G (binary:
// 1024, 1024², 1024³), from min to max.
std::optional<std::uint64_t> parseSize(std::string_view text, std::uint64_t min, std::uint64_t max);

// Seconds: decimal digits with an optional fraction (no sign, no exponent),
// from 0 to max.
std::optional<double> parseSeconds(std::string_view text, double max);

// "BASE:SIZE": BASE a whole number, SIZE as parseSize takes it, not 0; the
// memory must end within the 32-bit address space.
std::optional<MemoryMap> parseMemoryMap(std::string_view text);

}  // namespace vellix::cli
