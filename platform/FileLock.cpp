/*
 * Takes a non-blocking flock on a file that is created on demand and left in place afterwards; the
 * lock, not the file's existence, marks the holder.
 */
#include "platform/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <string>

#include "platform/RuntimeDir.h"

namespace platform {

std::optional<FileLock> FileLock::TryAcquire(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return std::nullopt;
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        // A signal only interrupts the attempt; other errors, including a lock held elsewhere, end
        // it.
        if (errno != EINTR) return std::nullopt;
    }
    return FileLock(fd.release());
}

std::optional<FileLock> TryLockSingleInstance(std::string_view name) {
    return FileLock::TryAcquire(RuntimeDir() / (std::string(name) + ".lock"));
}

}  // namespace platform
