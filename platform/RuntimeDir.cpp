/*
 * Picks a per-user folder from the environment and creates or checks it before handing the path
 * out, so a caller gets either a checked folder or an exception. The folder lock is independent of
 * that: it takes an advisory flock on the directory itself and shows failure through its state
 * instead of throwing.
 */
#include "platform/RuntimeDir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace platform {

void EnsurePrivateDir(const std::filesystem::path& dir) {
    // mkdir makes one level only, so a missing parent ends in the exception.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error("cannot create " + dir.string() + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw std::runtime_error(dir.string() + " is not a folder");
    }
    if (st.st_uid != ::getuid()) throw std::runtime_error(dir.string() + " belongs to another user");
    // Mode 0755 & 0077 leaves 0055, so the folder is tightened; 0700 leaves 0 and is not touched.
    if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
        throw std::runtime_error(dir.string() + " is open to other users");
    }
}

FolderLock::FolderLock(const std::filesystem::path& dir)
    : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) return;
    // A signal only restarts the wait; another error leaves fd_ at -1, so Held() is false.
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
    }
}

FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path RuntimeDir() {
    std::filesystem::path dir;
    if (const char* own = std::getenv("KELM_RUNTIME_DIR"); own && *own) {
        dir = own;
    } else if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg) {
        dir = std::filesystem::path(xdg) / "kelm";
    } else {
        dir = "/tmp/kelm-" + std::to_string(::getuid());
    }
    EnsurePrivateDir(dir);
    return dir;
}

}  // namespace platform
