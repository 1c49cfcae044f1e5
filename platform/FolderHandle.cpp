/*
 * Does file work relative to an open directory descriptor through the *at system calls, so
 * renaming the folder's path meanwhile does not redirect it. Open yields the first handle and
 * OpenFolder steps down from it one name at a time. Failures come back as errno values, not
 * exceptions, with 0 for success.
 */
#include "platform/FolderHandle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace platform {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

std::optional<file_identity> IdentityOf(const std::filesystem::path& path, bool followLinks) {
    struct stat st {};
    const int result = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (result != 0) return std::nullopt;
    return file_identity{st.st_dev, st.st_ino};
}

FolderHandle FolderHandle::Open(const std::filesystem::path& path, int& error) {
    FolderHandle folder(::open(path.c_str(), kFolderFlags));
    // errno is read straight after the open, before another call can change it.
    error = folder.IsOpen() ? 0 : errno;
    return folder;
}

FolderHandle FolderHandle::OpenFolder(const std::string& name, bool create, bool& created,
                                      int& error) const {
    created = false;
    // A failed mkdirat is not reported here, since the name may already exist. The open below
    // decides: an existing folder opens with `created` false, while a plain file gives an error.
    if (create && ::mkdirat(fd_.get(), name.c_str(), 0755) == 0) created = true;
    FolderHandle folder(::openat(fd_.get(), name.c_str(), kFolderFlags));
    error = folder.IsOpen() ? 0 : errno;
    return folder;
}

UniqueFd FolderHandle::CreateFile(const std::string& name, int& error) const {
    UniqueFd file(::openat(fd_.get(), name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    error = file.get() >= 0 ? 0 : errno;
    return file;
}

std::string FolderHandle::MakeUniqueFolder(const std::string& prefix, int& error) const {
    static constexpr char kLetters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device seed;
    std::mt19937 random(seed());
    // The array holds 62 characters and a closing NUL, so sizeof is 63 and the last index drawn is
    // 61.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(kLetters) - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix;
        for (int i = 0; i < 6; ++i) name += kLetters[pick(random)];
        if (::mkdirat(fd_.get(), name.c_str(), 0700) == 0) {
            error = 0;
            return name;
        }
        // Only a name already taken is worth another draw; after 100 such collisions the caller
        // gets EEXIST.
        if (errno != EEXIST) break;
    }
    error = errno;
    return {};
}

EntryKind FolderHandle::KindOf(const std::string& name, file_identity* identity) const {
    struct stat st {};
    // Any failure to look the name up counts as Missing, and `identity` is then left untouched.
    if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return EntryKind::Missing;
    if (identity) *identity = {st.st_dev, st.st_ino};
    if (S_ISLNK(st.st_mode)) return EntryKind::Link;
    if (S_ISDIR(st.st_mode)) return EntryKind::Folder;
    if (S_ISREG(st.st_mode)) return EntryKind::File;
    return EntryKind::Other;
}

std::vector<std::string> FolderHandle::Names() const {
    std::vector<std::string> names;
    // A descriptor of its own: reading moves the offset, and closing the listing closes it.
    const int copy = ::openat(fd_.get(), ".", kFolderFlags);
    if (copy < 0) return names;
    // On success the listing owns the descriptor; on failure it must be closed by hand.
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        ::close(copy);
        return names;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(listing);
    return names;
}

int FolderHandle::Rename(const std::string& name, const FolderHandle& to,
                         const std::string& toName) const {
    return ::renameat(fd_.get(), name.c_str(), to.fd_.get(), toName.c_str()) == 0 ? 0 : errno;
}

int FolderHandle::Remove(const std::string& name, bool folder) const {
    // The flag must match the entry: without AT_REMOVEDIR a folder is refused, and with it
    // anything but an empty folder is.
    return ::unlinkat(fd_.get(), name.c_str(), folder ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
}

int FolderHandle::SyncFileSystem() const { return ::syncfs(fd_.get()) == 0 ? 0 : errno; }

}  // namespace platform
