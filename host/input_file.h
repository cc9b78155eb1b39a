// Reading a whole input file with a bound, for every host of the engine, and
// telling whether two names or descriptors are one file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vellix::flash {

// Well past any device's flash as HEX text, and a bound on what a runaway
// file can make a host hold.
inline constexpr std::uint64_t kMaxHexFileBytes = 256ull << 20;

// A file as the system tells one from another: device and inode, or on
// Windows the volume's serial number and the file index. Links (symbolic or
// hard) to one file have one identity.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    bool known = false;

    bool sameAs(const FileIdentity& o) const { return known && o.known && volume == o.volume && index == o.index; }
};

enum class FileProblem { None, CannotOpen, Directory, NotRegular, TooLarge, CannotRead };

struct FileRead {
    std::optional<std::string> text;  // the whole file when problem is None
    FileProblem problem = FileProblem::None;
    std::string reason;  // the system's words, where it gave any
    FileIdentity identity;  // of what opened, even when it was then refused
};

// The whole of a regular file of at most `limit` bytes. Anything else (a
// directory, device, pipe or socket) is refused from its status before it
// is opened, and again from the open file's own: the name may have been
// swapped in between, so the open never waits (a FIFO without a writer).
// The file is read in pieces up to the bound, since it may grow after its
// size was taken.
FileRead readRegularFile(const std::filesystem::path& name, std::uint64_t limit);

// An input over its bound: `limit` in MiB, of HEX text (asHex) or raw bytes.
std::string tooLargeText(const std::string& name, std::uint64_t limit, bool asHex);

// Why the file `name` (a problem other than None) was not read, for every
// host: `instead` is what to give in place of a device, pipe or socket.
std::string fileProblemText(const FileRead& read, const std::string& name, std::uint64_t limit, bool asHex,
                            const std::string& instead);

// What the name leads to, through any symbolic links; unknown when nothing
// is there or the system does not tell.
FileIdentity identityOf(const std::filesystem::path& name);

// What a C runtime descriptor (open, _wopen) refers to.
struct DescriptorFacts {
    bool regular = false;  // a regular file (not a directory, device, FIFO or socket)
    FileIdentity identity;
};
DescriptorFacts describeDescriptor(int fd);

}  // namespace vellix::flash
