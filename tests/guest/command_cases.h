// Each export's exchange as the device must see it, for the guest's devices
// alike: the call, the frame its report carries (zeros follow it to the
// report's end) and the call's result.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vellix/vellix.h"

namespace vellix::guest {

struct CommandCase {
    const char* name;
    unsigned (*call)();
    std::vector<std::uint8_t> frame;
    unsigned result;
};

inline const std::vector<CommandCase>& commandCases() {
    static const std::vector<CommandCase> cases = {
        {"erase", [] { return unsigned{DLL_EraseFlash()}; }, {0x01, 0x02, 0x42, 0x20, 0x04}, 1},
        {"record", [] { return unsigned{DLL_FlashHexRecord(":020000040000FA")}; },
         {0x01, 0x03, 0x02, 0x00, 0x00, 0x10, 0x04, 0x00, 0x00, 0xFA, 0x32, 0x2C, 0x04}, 1},
        {"version", [] {
             unsigned char v[3] = {0xEE, 0xEE, 0xEE};
             DLL_GetBootloaderVersion(v);
             return unsigned(v[0] << 16 | v[1] << 8 | v[2]);
         },
         {0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04}, 0x010200},  // the code 01 is SOH: escaped
        {"refused record (bad checksum)", [] { return unsigned{DLL_FlashHexRecord(":020000040000FB")}; },
         {0x01, 0x03, 0x02, 0x00, 0x00, 0x10, 0x04, 0x00, 0x00, 0xFB, 0x13, 0x3C, 0x04}, 0},
    };
    return cases;
}

// A frame as a device receives it: `size` bytes, the frame from `at`, zeros
// around it.
inline std::vector<std::uint8_t> padded(const std::vector<std::uint8_t>& frame, std::size_t size, std::size_t at) {
    std::vector<std::uint8_t> report(size, 0);
    std::copy(frame.begin(), frame.end(), report.begin() + static_cast<std::ptrdiff_t>(at));
    return report;
}

// Each case's call against `device`: its result, and its one report as the
// device receives it.
template <class Device>
void expectEachCommandCase(Device& device, std::size_t size, std::size_t at) {
    std::size_t seen = 0;
    for (const CommandCase& c : commandCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.result);
        ASSERT_TRUE(device.waitReceived(++seen));
        EXPECT_EQ(device.received().back(), padded(c.frame, size, at)) << "the report as the device received it";
    }
    EXPECT_EQ(device.received().size(), seen) << "one report per call";
    EXPECT_TRUE(device.state().violations.empty());
}

}  // namespace vellix::guest
