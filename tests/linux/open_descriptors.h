// The number of descriptors this process holds, for tests that prove a call
// leaves none open.
#pragma once

#include <dirent.h>

#include <cstddef>

namespace vellix::testing {

inline std::size_t openDescriptors() {
    std::size_t n = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (const dirent* e = readdir(dir))
            if (e->d_name[0] != '.') ++n;
        closedir(dir);
    }
    return n;  // includes the one opendir used, in every count alike
}

}  // namespace vellix::testing
