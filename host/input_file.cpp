// The engine's one file that asks the system: opening without waiting, and
// the status of what was opened, for which the standard library has no
// words.
#include "host/input_file.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vellix::flash {
namespace {

constexpr std::size_t kPiece = 1 << 16;

#if defined(_WIN32)

std::string systemWords(DWORD code) { return std::error_code(static_cast<int>(code), std::system_category()).message(); }

FileIdentity identityFrom(const BY_HANDLE_FILE_INFORMATION& info) {
    return FileIdentity{info.dwVolumeSerialNumber,
                        (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow, true};
}

class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }

private:
    HANDLE h_;
};

// Follows links; a directory opens too, so that it can be told apart.
HANDLE openForReading(const std::filesystem::path& name, DWORD access) {
    return CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

#else

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

FileIdentity identityFrom(const struct stat& st) {
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), true};
}

#endif

}  // namespace

FileRead readRegularFile(const std::filesystem::path& name, std::uint64_t limit) {
    namespace fs = std::filesystem;
    FileRead r;
    auto fail = [&r](FileProblem problem, std::string reason = {}) {
        r.problem = problem;
        r.reason = std::move(reason);
        return std::move(r);
    };
    // A device is refused before it is opened, which some would notice.
    std::error_code ec;
    const fs::file_status status = fs::status(name, ec);
    if (ec) return fail(FileProblem::CannotOpen, ec.message());
    if (fs::is_directory(status)) return fail(FileProblem::Directory);
    if (!fs::is_regular_file(status)) return fail(FileProblem::NotRegular);
    std::string text;
    std::vector<char> piece(kPiece);
#if defined(_WIN32)
    const Handle h(openForReading(name, GENERIC_READ));
    if (h.get() == INVALID_HANDLE_VALUE) return fail(FileProblem::CannotOpen, systemWords(GetLastError()));
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(h.get()) != FILE_TYPE_DISK) return fail(FileProblem::NotRegular);
    if (!GetFileInformationByHandle(h.get(), &info)) return fail(FileProblem::CannotOpen, systemWords(GetLastError()));
    r.identity = identityFrom(info);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return fail(FileProblem::Directory);
    const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    if (size > limit) return fail(FileProblem::TooLarge);
    text.reserve(static_cast<std::size_t>(size));
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(h.get(), piece.data(), static_cast<DWORD>(piece.size()), &got, nullptr))
            return fail(FileProblem::CannotRead, systemWords(GetLastError()));
        if (got == 0) break;
        if (text.size() + got > limit) return fail(FileProblem::TooLarge);
        text.append(piece.data(), got);
    }
#else
    // Without O_NONBLOCK a FIFO put in the file's place would hold the open
    // until some writer came.
    const Descriptor fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return fail(FileProblem::CannotOpen, std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(FileProblem::CannotOpen, std::strerror(errno));
    r.identity = identityFrom(st);
    if (S_ISDIR(st.st_mode)) return fail(FileProblem::Directory);
    if (!S_ISREG(st.st_mode)) return fail(FileProblem::NotRegular);
    if (static_cast<std::uint64_t>(st.st_size) > limit) return fail(FileProblem::TooLarge);
    text.reserve(static_cast<std::size_t>(st.st_size));
    for (;;) {
        const ssize_t got = ::read(fd.get(), piece.data(), piece.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(FileProblem::CannotRead, std::strerror(errno));
        if (got == 0) break;
        if (text.size() + static_cast<std::size_t>(got) > limit) return fail(FileProblem::TooLarge);
        text.append(piece.data(), static_cast<std::size_t>(got));
    }
#endif
    r.text = std::move(text);
    return r;
}

FileIdentity identityOf(const std::filesystem::path& name) {
#if defined(_WIN32)
    const Handle h(openForReading(name, 0));
    BY_HANDLE_FILE_INFORMATION info{};
    if (h.get() == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h.get(), &info)) return {};
    return identityFrom(info);
#else
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) return {};
    return identityFrom(st);
#endif
}

DescriptorFacts describeDescriptor(int fd) {
    DescriptorFacts d;
#if defined(_WIN32)
    const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    BY_HANDLE_FILE_INFORMATION info{};
    if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info))
        return d;
    d.regular = !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    d.identity = identityFrom(info);
#else
    struct stat st {};
    if (::fstat(fd, &st) != 0) return d;
    d.regular = S_ISREG(st.st_mode);
    d.identity = identityFrom(st);
#endif
    return d;
}

std::string tooLargeText(const std::string& name, std::uint64_t limit, bool asHex) {
    return name + " is larger than " + std::to_string(limit >> 20) + " MiB, more than any device's flash" +
           (asHex ? " as HEX text" : "");
}

std::string fileProblemText(const FileRead& read, const std::string& name, std::uint64_t limit, bool asHex,
                            const std::string& instead) {
    switch (read.problem) {
        case FileProblem::None: break;
        case FileProblem::CannotOpen: return "cannot open " + name + (read.reason.empty() ? "" : ": " + read.reason);
        case FileProblem::Directory: return name + " is a directory, not an Intel HEX file";
        case FileProblem::NotRegular: return name + " is not a regular file (a device, pipe or socket): give " + instead;
        case FileProblem::TooLarge: return tooLargeText(name, limit, asHex);
        case FileProblem::CannotRead: return "cannot read " + name;
    }
    return {};
}

}  // namespace vellix::flash
