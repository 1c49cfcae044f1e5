// Append-only log files on POSIX descriptors.
#include "platform/AppendFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

AppendFile::AppendFile(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from hanging on a fifo with no reader, which fails at once
    // instead; O_NOCTTY keeps a terminal at the path from becoming the controlling one.
    fd_ = ::open(path.c_str(),
                 O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                 0600);
    if (fd_ < 0) return;
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
    }
}

AppendFile::~AppendFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool AppendFile::Write(std::string_view text) {
    if (fd_ < 0) return false;
    while (!text.empty()) {
        ssize_t n = ::write(fd_, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // A short write only drops the bytes that went out, so the loop goes on with the rest; an
        // empty text succeeds without a call.
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::uint32_t CurrentThreadId() { return static_cast<std::uint32_t>(::gettid()); }

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace platform
