// The station's log against the file system itself: what opens is what is
// checked, and a line is on the disk whole or not at all.
#include "cli/station_log.h"

#include "tests/temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>

namespace vellix::cli {
namespace {

namespace fs = std::filesystem;

// Each test's files in a folder of their own.
class Folder : public test_support::TempFolder {
public:
    Folder() : TempFolder("log") {}
};

std::string contents(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

TEST(StationLog, ALastLineCutShortGetsItsNewlineFirst) {
    struct Case {
        const char* before;
        const char* after;
    };
    const Case cases[] = {
        {"", "{\"b\":1}\n{\"b\":2}\n"},
        {"{\"a\":1}\n", "{\"a\":1}\n{\"b\":1}\n{\"b\":2}\n"},
        {"{\"a\":", "{\"a\":\n{\"b\":1}\n{\"b\":2}\n"},
    };
    for (const Case& c : cases) {
        Folder f;
        writeFile(f.at("log"), c.before);
        StationLog log;
        ASSERT_EQ(log.open(f.at("log")), "");
        EXPECT_EQ(log.append("{\"b\":1}\n"), "");
        EXPECT_EQ(log.append("{\"b\":2}\n"), "");
        EXPECT_EQ(contents(f.at("log")), c.after) << c.before;
    }
}

// A file-size limit cuts the write as a full disk does.
TEST(StationLog, AFailedLineIsTakenBackWhole) {
    Folder f;
    const std::string before = "{\"a\":1}";  // and no newline: owed, then taken back too
    writeFile(f.at("log"), before);
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto oldXfsz = std::signal(SIGXFSZ, SIG_IGN);
    StationLog log;
    ASSERT_EQ(log.open(f.at("log")), "");
    struct rlimit small = old;
    small.rlim_cur = before.size() + 4;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string e = log.append("{\"board\":1,\"result\":\"passed\"}\n");
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldXfsz);
    EXPECT_NE(e.find("could not be written to " + (f.at("log")) + ": File too large"), std::string::npos) << e;
    EXPECT_EQ(contents(f.at("log")), before);
    EXPECT_EQ(log.append("{\"b\":2}\n"), "");
    EXPECT_EQ(contents(f.at("log")), before + "\n{\"b\":2}\n");
}

// The name is swapped between a regular file and a FIFO that has a reader
// (so that an open for writing would go through) while the log is opened
// again and again: an open that succeeds appends to the regular file, and
// not a byte reaches the FIFO.
TEST(StationLog, ANameSwappedForAFifoIsRefused) {
    Folder f;
    writeFile(f.at("plain"), "");
    ASSERT_EQ(mkfifo((f.at("fifo")).c_str(), 0600), 0);
    const int reader = ::open((f.at("fifo")).c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const std::string name = f.at("log");
    ASSERT_EQ(::link((f.at("plain")).c_str(), name.c_str()), 0);
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        const std::string plainLink = f.at("plain.link"), fifoLink = f.at("fifo.link");
        while (!done.load()) {
            if (::link((f.at("plain")).c_str(), plainLink.c_str()) == 0) ::rename(plainLink.c_str(), name.c_str());
            ::unlink(plainLink.c_str());  // left by a rename onto the same file, which does nothing
            if (::link((f.at("fifo")).c_str(), fifoLink.c_str()) == 0) ::rename(fifoLink.c_str(), name.c_str());
            ::unlink(fifoLink.c_str());  // left by a rename onto the same file, which does nothing
        }
    });
    int opened = 0, refused = 0;
    for (int i = 0; i < 20000; ++i) {
        StationLog log;
        if (!log.open(name).empty()) {
            ++refused;
            continue;
        }
        ++opened;
        (void)log.append("x\n");
    }
    done = true;
    swapper.join();
    char piece[4096];
    std::size_t leaked = 0;
    for (ssize_t n; (n = ::read(reader, piece, sizeof piece)) > 0;) leaked += static_cast<std::size_t>(n);
    ::close(reader);
    std::printf("20000 opens: %d opened the file, %d refused\n", opened, refused);
    EXPECT_EQ(leaked, 0u) << "bytes written into the FIFO";
    EXPECT_EQ(contents(f.at("plain")).size(), 2u * static_cast<std::size_t>(opened));
    EXPECT_GT(opened, 0);
    EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace vellix::cli
