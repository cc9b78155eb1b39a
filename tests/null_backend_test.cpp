// The exports bound to a system without HID support: a build for a platform
// that has no backend yet behaves as if no device were ever present.
#include <gtest/gtest.h>

#include "vellix/vellix.h"

TEST(NullBackend, NoDeviceAndNothingPrinted) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(DLL_IsDeviceConnected(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}
