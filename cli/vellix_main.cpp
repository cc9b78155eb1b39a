// The program vellix: prepares the process and runs the front end
// (cli/flasher.h). On Windows the command line is read as UTF-16, so that
// any file name reaches the flasher whole.
#include <string>
#include <vector>

#include "cli/flasher.h"
#include "cli/process.h"

#if defined(_WIN32)
#include "cli/text.h"

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(vellix::cli::narrow(argv[i]));
    std::vector<const char*> pointers;
    for (const std::string& a : args) pointers.push_back(a.c_str());
    pointers.push_back(nullptr);
    return vellix::cli::runFlasher(argc, pointers.data());
}

#else

int main(int argc, char** argv) {
    vellix::cli::keepStandardDescriptors();
    return vellix::cli::runFlasher(argc, argv);
}

#endif
