// libvellix-flash.so over the machine's own hidraw nodes, where no
// bootloader is plugged in: it finds none and says so, and every command
// wants a device open first.
#include <gtest/gtest.h>

#include <string>

#include "vellix/vellix_flash.h"

namespace {

TEST(RealFlashLibrary, FindsNoDeviceAndSaysSo) {
    vellix_session* s = nullptr;
    ASSERT_EQ(vellix_session_new(&s), VELLIX_OK);
    unsigned int count = 99;
    const vellix_result listed = vellix_list(s, &count);
    EXPECT_TRUE(listed == VELLIX_OK || listed == VELLIX_NOT_ACCESSIBLE) << vellix_session_message(s);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(vellix_open(s, nullptr, 0, 0), listed == VELLIX_OK ? VELLIX_NO_DEVICE : VELLIX_NOT_ACCESSIBLE);
    EXPECT_NE(std::string(vellix_session_message(s)).find("04D8:003C"), std::string::npos);
    EXPECT_EQ(vellix_open(s, "/dev/hidraw999", 0, 0), VELLIX_NO_DEVICE);
    unsigned char v[3];
    EXPECT_EQ(vellix_version(s, v), VELLIX_NO_DEVICE);
    EXPECT_EQ(std::string(vellix_session_message(s)), "no device is open on this session: open one first (vellix_open)");
    EXPECT_EQ(vellix_erase(s), VELLIX_NO_DEVICE);
    EXPECT_EQ(vellix_run(s), VELLIX_NO_DEVICE);
    EXPECT_EQ(vellix_api_version(), static_cast<unsigned int>(VELLIX_FLASH_API_VERSION));
    vellix_session_free(s);
}

}  // namespace
