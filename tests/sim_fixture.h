// A clean simulated world per test, and a link context whose failure events
// are kept for the test to read.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "device/device_link.h"
#include "sim/platform_simulated.h"
#include "sim/world.h"

namespace vellix::testing {

inline sim::InterfaceSpec hidInterface(std::uint16_t vid, std::uint16_t pid, const char* name) {
    sim::InterfaceSpec settings;
    for (const char* c = name; *c; ++c) settings.path += static_cast<char16_t>(*c);
    settings.vendorId = vid;
    settings.productId = pid;
    return settings;
}

// Table cases carry a name; print that instead of their bytes. Test files
// bring it into their unnamed namespace so that lookup finds it.
template <class Case, class = decltype(Case::name)>
std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << c.name;
}

class SimWorldTest : public ::testing::Test {
protected:
    void SetUp() override { sim::world().reset(); }
    void TearDown() override {
        EXPECT_TRUE(sim::world().violations.empty()) << sim::world().violations.front();
        sim::world().reset();
    }

    static sim::World& w() { return sim::world(); }

    LinkContext context() {
        return LinkContext{&simulatedPlatform(), kReadTimeoutMs, kEraseReadTimeoutMs, kWriteAttemptTimeoutMs,
                           EventSink{&SimWorldTest::record, &events}};
    }

    static void record(void* user, const LinkEvent& e) { static_cast<std::vector<LinkEvent>*>(user)->push_back(e); }

    std::vector<LinkEvent> events;
};

}  // namespace vellix::testing
