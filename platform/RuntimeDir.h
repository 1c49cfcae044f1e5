// The per-user runtime folder: sockets, locks and the port namespace live here.
#pragma once

#include <filesystem>

namespace platform {

// $KELM_RUNTIME_DIR, else $XDG_RUNTIME_DIR/kelm, else /tmp/kelm-<uid>. Created
// with mode 0700 when missing; throws std::runtime_error when it exists but is
// not a folder owned by this user with no access for others.
std::filesystem::path RuntimeDir();

// Creates `dir` (mode 0700) when missing and checks that it is a real folder
// (not a link) owned by this user and closed to everyone else.
void EnsurePrivateDir(const std::filesystem::path& dir);

// An exclusive lock on a folder, held for the object's life. Servers take it
// on the runtime folder while they check and replace their socket files, so
// that two servers starting at once cannot both take one name.
class FolderLock {
public:
    explicit FolderLock(const std::filesystem::path& dir);
    ~FolderLock();  // closing the folder releases the lock
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace platform
