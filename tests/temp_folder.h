// A folder of its own under the system's temporary one, for a test's files:
// a blank and a non-ASCII letter in its name, as users' folders have; removed
// with all it holds afterwards.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace vellix::test_support {

class TempFolder {
public:
    explicit TempFolder(const std::string& what) {
        std::random_device seed;
        dir_ = std::filesystem::temp_directory_path() /
               std::filesystem::u8path("vellix " + what + " \xC3\xA9 " + std::to_string(seed()));
        std::filesystem::create_directories(dir_);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::filesystem::path operator/(const char* name) const { return dir_ / name; }
    // The path of `name` in it, as text.
    std::string at(const char* name) const { return (dir_ / name).string(); }

private:
    std::filesystem::path dir_;
};

}  // namespace vellix::test_support
