// A clean simulated world per test, and a link context whose failure events
// are kept for the test to read.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/device_link.h"
#include "device/win32/backend.h"
#include "device/win32/walk.h"
#include "protocol/packet.h"
#include "tests/win32_seam/windows_face.h"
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

// Arranges the world and runs `run` once with no fault, then once for every
// system call that run made, that call throwing. After each throwing run,
// nothing is open but what a throwing release was asked to release (a close
// is never tried twice: the second could close another handle). `run`
// checks its own outcome; `clean` is how many calls the faultless run made.
template <class Arrange, class Run>
void throwAtEveryCall(Arrange arrange, Run run, std::size_t least = 10) {
    sim::World& w = sim::world();
    arrange();
    run(false);
    const std::vector<sim::CallRecord> clean(w.calls.begin(), w.calls.end());
    ASSERT_GT(clean.size(), least);
    for (std::size_t at = 0; at < clean.size(); ++at) {
        SCOPED_TRACE(std::to_string(at) + ": " + clean[at].op + " " + clean[at].detail);
        w.reset();
        arrange();
        std::size_t n = 0;
        w.onCall = [&n, at](const sim::CallRecord& c) {
            if (n++ == at) throw std::runtime_error("the system failed inside " + c.op);
        };
        run(true);
        w.onCall = nullptr;
        ASSERT_GT(n, at) << "the call never got there";
        const bool release = clean[at].op == "CloseHandle";
        const bool destroy = clean[at].op == "SetupDiDestroyDeviceInfoList";
        EXPECT_EQ(w.openHandleCount(), release ? 1u : 0u);
        EXPECT_EQ(w.openSetCount(), destroy ? 1u : 0u);
        EXPECT_TRUE(w.violations.empty()) << w.violations.front();
    }
    w.reset();  // what a throwing release kept is the system's own fault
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
        return LinkContext{&simulatedSearchBackend(), kReadTimeoutMs, kEraseReadTimeoutMs, kWriteAttemptTimeoutMs,
                           EventSink{&SimWorldTest::record, &events}};
    }

    static void record(void* user, const LinkEvent& e) { static_cast<std::vector<LinkEvent>*>(user)->push_back(e); }

    std::vector<LinkEvent> events;
};

}  // namespace vellix::testing
