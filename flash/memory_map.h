// The device's memory, when it is known: the file check refuses data outside
// it, and an erase leaves it blank.
#pragma once

#include <cstdint>

namespace vellix::flash {

// [base, base + size), within the 32-bit address space.
struct MemoryMap {
    std::uint32_t base = 0;
    std::uint64_t size = 0;

    // Whether [address, address + n) lies inside.
    constexpr bool holds(std::uint64_t address, std::uint64_t n) const noexcept {
        return address >= base && address + n <= std::uint64_t{base} + size;
    }
};

}  // namespace vellix::flash
