#include "flash/input_file.h"

#include <fstream>
#include <system_error>
#include <vector>

namespace vellix::flash {

FileRead readRegularFile(const std::filesystem::path& name, std::uint64_t limit) {
    namespace fs = std::filesystem;
    FileRead r;
    auto fail = [&r](FileProblem problem, std::string reason = {}) {
        r.problem = problem;
        r.reason = std::move(reason);
        return std::move(r);
    };
    std::error_code ec;
    const fs::file_status status = fs::status(name, ec);
    if (ec) return fail(FileProblem::CannotOpen, ec.message());
    if (fs::is_directory(status)) return fail(FileProblem::Directory);
    if (!fs::is_regular_file(status)) return fail(FileProblem::NotRegular);
    const std::uintmax_t size = fs::file_size(name, ec);
    if (!ec && size > limit) return fail(FileProblem::TooLarge);
    std::ifstream in(name, std::ios::binary);
    if (!in) return fail(FileProblem::CannotOpen);
    std::string text;
    if (!ec) text.reserve(static_cast<std::size_t>(size));
    std::vector<char> piece(1 << 16);
    while (in) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (text.size() + got > limit) return fail(FileProblem::TooLarge);
        text.append(piece.data(), got);
    }
    if (in.bad()) return fail(FileProblem::CannotRead);
    r.text = std::move(text);
    return r;
}

}  // namespace vellix::flash
