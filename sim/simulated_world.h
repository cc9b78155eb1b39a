// What every wiring over the simulated world shares: its virtual clock and
// the ports its interfaces are given (sim/system_simulated.cpp, and the
// tests' wiring over its Windows face).
#pragma once

#include <string>

#include "device/backend.h"
#include "host/link_driver.h"
#include "sim/world.h"

namespace vellix::host {

inline flash::Clock worldClock() {
    return flash::Clock{nullptr,
                        [](void*) -> std::uint64_t {
                            const auto guard = sim::world().lock();
                            return sim::world().now();
                        },
                        [](void*, std::uint32_t ms) {
                            const auto guard = sim::world().lock();
                            sim::world().advance(ms);
                        }};
}

inline std::string worldPortOf(const std::u16string& path) {
    char port[kMaxPathBytes];
    const auto guard = sim::world().lock();
    const std::uint32_t n = sim::world().describePort(path.c_str(), port, sizeof port);
    return n > 0 && n < sizeof port ? std::string(port, n) : std::string();
}

}  // namespace vellix::host
