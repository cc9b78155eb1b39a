#include "cli/output_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#if defined(_WIN32)
#include <windows.h>

#include "cli/text.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vellix::cli {
namespace {

constexpr int kTempAttempts = 100;
constexpr std::size_t kNameKept = 160;  // of the target's name in the temporary's, within any NAME_MAX

std::size_t nameStart(const std::string& path) {
#if defined(_WIN32)
    const std::size_t cut = path.find_last_of("/\\:");
#else
    const std::size_t cut = path.rfind('/');
#endif
    return cut == std::string::npos ? 0 : cut + 1;
}

// "dir/.name.vellix-<pid>-<n>.tmp", in the target's own folder so that the
// rename stays within one file system.
std::string tempName(const std::string& path, unsigned long pid, int attempt) {
    const std::size_t at = nameStart(path);
    return path.substr(0, at) + "." + path.substr(at, kNameKept) + ".vellix-" + std::to_string(pid) + "-" +
           std::to_string(attempt) + ".tmp";
}

std::string failure(const std::string& what, const std::string& path, const std::string& reason) {
    return "cannot " + what + " " + path + ": " + reason;
}

}  // namespace

bool isBinaryName(const std::string& path) {
    if (path.size() < 4) return false;
    const std::string ext = path.substr(path.size() - 4);
    return ext[0] == '.' && (ext[1] | 0x20) == 'b' && (ext[2] | 0x20) == 'i' && (ext[3] | 0x20) == 'n';
}

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {}

OutputFile::~OutputFile() { discard(); }

#if defined(_WIN32)

std::string OutputFile::check() const {
    if (nameStart(path_) == path_.size()) return path_ + " names a folder, not a file";
    const std::wstring wide = widen(path_);
    // The link itself, if the target is one: it is replaced, not followed.
    const HANDLE h = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // Absent is fine; anything else (a missing folder, a device that
        // does not open, no access) would fail the rename after the flash.
        const DWORD e = GetLastError();
        return e == ERROR_FILE_NOT_FOUND ? std::string() : failure("write", path_, systemMessage(e));
    }
    const DWORD type = GetFileType(h);
    BY_HANDLE_FILE_INFORMATION info{};
    const bool directory = GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                           !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    CloseHandle(h);
    if (type == FILE_TYPE_CHAR) return path_ + " is a device, not a regular file";
    if (type == FILE_TYPE_PIPE) return path_ + " is a pipe, not a regular file";
    if (directory) return path_ + " is a directory, not a regular file";
    return {};
}

std::string OutputFile::open() {
    if (handle_ != nullptr) return {};
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
        const std::string temp = tempName(path_, GetCurrentProcessId(), attempt);
        const HANDLE h = CreateFileW(widen(temp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            handle_ = h;
            temp_ = temp;
            return {};
        }
        const DWORD e = GetLastError();
        if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) return failure("write", path_, systemMessage(e));
    }
    return failure("write", path_, "no free name for a temporary file beside it");
}

std::string OutputFile::commit(std::string_view bytes) {
    if (const std::string e = open(); !e.empty()) return e;
    const HANDLE h = handle_;
    std::size_t done = 0;
    DWORD error = 0;
    while (error == 0 && done < bytes.size()) {
        DWORD n = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
        if (!WriteFile(h, bytes.data() + done, chunk, &n, nullptr)) error = GetLastError();
        else if (n == 0) error = ERROR_WRITE_FAULT;
        done += n;
    }
    if (error == 0 && !FlushFileBuffers(h)) error = GetLastError();
    handle_ = nullptr;
    if (!CloseHandle(h) && error == 0) error = GetLastError();
    if (error == 0 && !MoveFileExW(widen(temp_).c_str(), widen(path_).c_str(),
                                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        error = GetLastError();
    if (error != 0) {
        discard();
        return failure("write", path_, systemMessage(error)) + "; it is left as it was";
    }
    temp_.clear();
    return {};
}

void OutputFile::discard() {
    if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
    if (!temp_.empty()) DeleteFileW(widen(temp_).c_str());
    temp_.clear();
}

#else

std::string OutputFile::check() const {
    if (nameStart(path_) == path_.size()) return path_ + " names a folder, not a file";
    struct stat st {};
    if (lstat(path_.c_str(), &st) != 0) {
        // Absent is fine; a folder that is missing or not searchable is not.
        if (errno == ENOENT) {
            const std::size_t at = nameStart(path_);
            const std::string dir = at == 0 ? "." : path_.substr(0, at);
            struct stat d {};
            if (stat(dir.c_str(), &d) != 0) return failure("write", path_, std::strerror(errno));
            if (!S_ISDIR(d.st_mode)) return failure("write", path_, std::strerror(ENOTDIR));
            return {};
        }
        return failure("write", path_, std::strerror(errno));
    }
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return {};
    const char* kind = S_ISDIR(st.st_mode)                              ? "a directory"
                       : S_ISFIFO(st.st_mode)                           ? "a FIFO"
                       : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)     ? "a device"
                       : S_ISSOCK(st.st_mode)                           ? "a socket"
                                                                        : "not a file";
    return path_ + " is " + kind + ", not a regular file";
}

std::string OutputFile::open() {
    if (fd_ >= 0) return {};
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
        const std::string temp = tempName(path_, static_cast<unsigned long>(getpid()), attempt);
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0) {
            fd_ = fd;
            temp_ = temp;
            return {};
        }
        if (errno != EEXIST) return failure("write", path_, std::strerror(errno));
    }
    return failure("write", path_, "no free name for a temporary file beside it");
}

std::string OutputFile::commit(std::string_view bytes) {
    if (const std::string e = open(); !e.empty()) return e;
    int error = 0;
    std::size_t done = 0;
    while (error == 0 && done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) done += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR) error = errno;
        else if (n == 0) error = EIO;
    }
    if (error == 0 && fsync(fd_) != 0) error = errno;
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temp_.c_str(), path_.c_str()) != 0) error = errno;
    if (error != 0) {
        discard();
        return failure("write", path_, std::strerror(error)) + "; it is left as it was";
    }
    temp_.clear();
    return {};
}

void OutputFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
}

#endif

}  // namespace vellix::cli
