// Appending to a log file without ever following a link planted in its place:
// the file is opened with O_NOFOLLOW, created private to the user when new,
// and anything but a regular file (a fifo, a device) is refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace platform {

class AppendFile {
public:
    // IsOpen() is false when the file cannot be opened or created, or when the
    // path names a symbolic link or anything but a regular file.
    explicit AppendFile(const std::filesystem::path& path);
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    // Appends all of text; false when it could not be written whole.
    bool Write(std::string_view text);

private:
    int fd_ = -1;
};

// The ids the log records carry: the kernel's id of the calling thread and the process id.
std::uint32_t CurrentThreadId();
std::uint32_t CurrentProcessId();

}  // namespace platform
