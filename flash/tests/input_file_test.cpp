// Reading an input file, and telling one file from another, against the
// file system itself.
#include "host/input_file.h"

#include "tests/temp_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vellix::flash {
namespace {

namespace fs = std::filesystem;

// Each test's files in a folder of their own.
class Folder : public test_support::TempFolder {
public:
    Folder() : TempFolder("input") {}
};

void writeFile(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

TEST(InputFile, ReadsARegularFileWholeAndRefusesTheRest) {
    Folder f;
    writeFile(f / "fw.hex", ":00000001FF\n");
    FileRead r = readRegularFile(f / "fw.hex", 1024);
    ASSERT_EQ(r.problem, FileProblem::None);
    EXPECT_EQ(*r.text, ":00000001FF\n");
    EXPECT_TRUE(r.identity.sameAs(identityOf(f / "fw.hex")));
    EXPECT_EQ(readRegularFile(f / "fw.hex", 11).problem, FileProblem::TooLarge);
    EXPECT_EQ(readRegularFile(f / "absent.hex", 1024).problem, FileProblem::CannotOpen);
    fs::create_directory(f / "folder");
    EXPECT_EQ(readRegularFile(f / "folder", 1024).problem, FileProblem::Directory);
}

TEST(InputFile, LinksToOneFileHaveOneIdentity) {
    Folder f;
    writeFile(f / "fw.hex", "a");
    writeFile(f / "copy.hex", "a");
    fs::create_hard_link(f / "fw.hex", f / "hard.hex");
    const FileIdentity fw = identityOf(f / "fw.hex");
    struct Case {
        const char* name;
        bool same;
    };
    std::vector<Case> cases = {{"fw.hex", true}, {"hard.hex", true}, {"copy.hex", false}, {"absent.hex", false}};
#if !defined(_WIN32)
    fs::create_symlink("fw.hex", f / "soft.hex");
    fs::create_symlink("soft.hex", f / "soft-soft.hex");
    fs::create_symlink("hard.hex", f / "soft-hard.hex");
    for (const char* name : {"soft.hex", "soft-soft.hex", "soft-hard.hex"}) cases.push_back({name, true});
#endif
    ASSERT_TRUE(fw.known);
    for (const Case& c : cases) EXPECT_EQ(fw.sameAs(identityOf(f / c.name)), c.same) << c.name;
    EXPECT_FALSE(FileIdentity{}.sameAs(FileIdentity{}));  // two unknowns are not one file
}

#if !defined(_WIN32)

TEST(InputFile, AnOpenDescriptorTellsItsOwnKind) {
    Folder f;
    writeFile(f / "log.jsonl", "");
    ASSERT_EQ(mkfifo((f / "fifo").c_str(), 0600), 0);
    const int file = ::open((f / "log.jsonl").c_str(), O_RDONLY);
    const int fifo = ::open((f / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
    const int folder = ::open((f / "fifo").parent_path().c_str(), O_RDONLY);
    ASSERT_GE(file, 0);
    ASSERT_GE(fifo, 0);
    ASSERT_GE(folder, 0);
    EXPECT_TRUE(describeDescriptor(file).regular);
    EXPECT_TRUE(describeDescriptor(file).identity.sameAs(identityOf(f / "log.jsonl")));
    EXPECT_FALSE(describeDescriptor(fifo).regular);
    EXPECT_FALSE(describeDescriptor(folder).regular);
    ::close(file);
    ::close(fifo);
    ::close(folder);
}

// The name is swapped between a regular file and a FIFO as fast as the
// system renames, while it is read: every read is the file's text or a
// refusal, and none waits for a writer. The window between looking at the
// name and opening it is narrow, so the reads are many. A read that stops
// making progress is released by opening the FIFO for writing, and ends
// the test.
TEST(InputFile, ANameSwappedForAFifoIsRefusedNotWaitedOn) {
    Folder f;
    const std::string text = ":00000001FF\n";
    writeFile(f / "plain", text);
    ASSERT_EQ(mkfifo((f / "fifo").c_str(), 0600), 0);
    const fs::path name = f / "fw.hex";
    ASSERT_EQ(::link((f / "plain").c_str(), name.c_str()), 0);

    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> reads{0};
    std::atomic<std::uint64_t> swaps{0};
    std::thread swapper([&] {
        // Each kept under a second name, so that a reader held in an open
        // can be let go through it.
        const fs::path plainLink = f / "plain.link";
        const fs::path fifoLink = f / "fifo.link";
        while (!done.load()) {
            if (::link((f / "plain").c_str(), plainLink.c_str()) == 0) ::rename(plainLink.c_str(), name.c_str());
            ::unlink(plainLink.c_str());  // left by a rename onto the same file, which does nothing
            if (::link((f / "fifo").c_str(), fifoLink.c_str()) == 0) ::rename(fifoLink.c_str(), name.c_str());
            ::unlink(fifoLink.c_str());  // left by a rename onto the same file, which does nothing
            swaps.fetch_add(1);
        }
    });
    std::atomic<int> held{0};
    std::thread watchdog([&] {
        std::uint64_t last = reads.load();
        int still = 0;
        while (!done.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const std::uint64_t now = reads.load();
            still = now == last ? still + 1 : 0;
            last = now;
            if (still < 100) continue;  // ten seconds without a read finished
            const int w = ::open((f / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0) {
                ++held;
                ::close(w);
            }
            still = 0;
        }
    });
    int refused = 0, whole = 0, other = 0;
    constexpr int kReads = 30000;
    int i = 0;
    for (; i < kReads && held.load() == 0; ++i) {
        const FileRead r = readRegularFile(name, 1024);
        if (r.problem == FileProblem::NotRegular) ++refused;
        else if (r.problem == FileProblem::None && r.text == text) ++whole;
        else ++other;
        reads.fetch_add(1);
    }
    done = true;
    swapper.join();
    watchdog.join();
    std::printf("%d reads while the name was swapped %llu times: %d whole, %d refused\n", i,
                static_cast<unsigned long long>(swaps.load()), whole, refused);
    EXPECT_EQ(held.load(), 0) << "reads that waited for a FIFO's writer";
    EXPECT_EQ(other, 0) << "reads that were neither the file's text nor a refusal";
    EXPECT_GT(whole, 0);
    EXPECT_GT(refused, 0);
}

#endif

// What each host says of a file it could not read: the flasher and the
// flash library word it alike, but for what to give instead.
TEST(InputFile, EachProblemInTheUsersWords) {
    struct Row {
        FileProblem problem;
        std::string reason;
        bool asHex;
        std::string want;
    };
    for (const Row& r : {
             Row{FileProblem::CannotOpen, "Permission denied", true, "cannot open f.hex: Permission denied"},
             Row{FileProblem::CannotOpen, "", true, "cannot open f.hex"},
             Row{FileProblem::Directory, "", true, "f.hex is a directory, not an Intel HEX file"},
             Row{FileProblem::NotRegular, "", true,
                 "f.hex is not a regular file (a device, pipe or socket): give an Intel HEX file"},
             Row{FileProblem::TooLarge, "", true, "f.hex is larger than 256 MiB, more than any device's flash as HEX text"},
             Row{FileProblem::TooLarge, "", false, "f.hex is larger than 256 MiB, more than any device's flash"},
             Row{FileProblem::CannotRead, "", true, "cannot read f.hex"},
         }) {
        FileRead read;
        read.problem = r.problem;
        read.reason = r.reason;
        EXPECT_EQ(fileProblemText(read, "f.hex", kMaxHexFileBytes, r.asHex, "an Intel HEX file"), r.want);
    }
}

}  // namespace
}  // namespace vellix::flash
