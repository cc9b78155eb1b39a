// A file the flasher writes (--image-out, --sim-log): whole or not at all.
// The content goes to a temporary file beside the target, every write, the
// flush to disk and the close are checked, and only then is the temporary
// renamed over the target. A symlink at the target is replaced, never
// followed; a target that is a directory, a device, a FIFO or a socket is
// refused before anything is written.
#pragma once

#include <string>
#include <string_view>

namespace vellix::cli {

class OutputFile {
public:
    explicit OutputFile(std::string path);
    ~OutputFile();  // removes the temporary file unless it was committed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    const std::string& path() const { return path_; }

    // Why the target cannot be written as a regular file; empty when it is
    // absent or a regular file (or a symlink). Looks only; creates nothing.
    std::string check() const;
    // Creates the temporary file (mode 0666 less the umask), which proves
    // that the folder can be written. Empty, or why it cannot.
    std::string open();
    // Writes `bytes` into the temporary file and renames it over the target.
    // Empty, or the system's reason; on failure the temporary is removed and
    // the target is left as it was.
    std::string commit(std::string_view bytes);
    // Removes the temporary file, if any; the target is not touched.
    void discard();

private:
    std::string path_;
    std::string temp_;
#if defined(_WIN32)
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

// Whether a name ends in ".bin", in any case.
bool isBinaryName(const std::string& path);

}  // namespace vellix::cli
