// Reading a whole input file with a bound, for every host of the engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vellix::flash {

// Well past any device's flash as HEX text, and a bound on what a runaway
// file can make a host hold.
inline constexpr std::uint64_t kMaxHexFileBytes = 256ull << 20;

enum class FileProblem { None, CannotOpen, Directory, NotRegular, TooLarge, CannotRead };

struct FileRead {
    std::optional<std::string> text;  // the whole file when problem is None
    FileProblem problem = FileProblem::None;
    std::string reason;  // the system's words, where it gave any
};

// The whole of a regular file of at most `limit` bytes. Anything else (a
// directory, device, pipe or socket) is refused from its status, before it
// is opened, so that it cannot make the caller wait; the file is read in
// pieces up to the bound, since it may grow after its size was taken.
// Callers word the problem for their users.
FileRead readRegularFile(const std::filesystem::path& name, std::uint64_t limit);

}  // namespace vellix::flash
