/*
 * Creates files under free names, replaces existing ones through a flushed side file, and renames
 * without overwriting, with errno deciding what the caller is told. The functions share no state:
 * exclusive creation or the no-replace rename settles which of two writers gets a name, with no
 * earlier check that could go stale. ReplaceFile ends in SyncFolder because flushing a file's
 * bytes does not flush its folder entry.
 */
#include "platform/NewFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/UniqueFd.h"

namespace platform {

NewFileResult WriteNewFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return errno == EEXIST ? NewFileResult::NameTaken : NewFileResult::Failed;
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::unlink(path.c_str());
            return NewFileResult::Failed;
        }
        // A write may take only part of the data: if 4096 of 10000 bytes go out, the next round
        // starts at 4096 with 5904 left.
        written += static_cast<size_t>(n);
    }
    // Some file systems report a write error only at close, so its result counts. The descriptor
    // is released first, or UniqueFd would close it a second time.
    if (::close(fd.release()) != 0) {
        ::unlink(path.c_str());
        return NewFileResult::Failed;
    }
    return NewFileResult::Done;
}

bool ReplaceFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::filesystem::path part = path;
    part += ".part";
    if (::unlink(part.c_str()) != 0 && errno != ENOENT) return false;
    {
        UniqueFd fd(
            ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0) return false;
        size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            written += static_cast<size_t>(n);
        }
        // The bytes must be on the disk before the rename, or a power cut could leave the final
        // name on an incomplete file.
        if (written < bytes.size() || ::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
            ::unlink(part.c_str());
            return false;
        }
    }
    if (::rename(part.c_str(), path.c_str()) != 0) {
        ::unlink(part.c_str());
        return false;
    }
    // A bare file name has an empty parent path, which open would reject, so the current folder
    // stands in.
    return SyncFolder(path.parent_path().empty() ? "." : path.parent_path());
}

bool SyncFolder(const std::filesystem::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    // A file system that keeps no folder data of its own to flush says EINVAL.
    return ::fsync(fd.get()) == 0 || errno == EINVAL;
}

NewFileResult RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return NewFileResult::Done;
    if (errno == EEXIST) return NewFileResult::NameTaken;
    if (errno != EINVAL && errno != ENOSYS) return NewFileResult::Failed;
    // A file system without the flag: a hard link fails just the same on a taken name.
    if (::link(from.c_str(), to.c_str()) != 0)
        return errno == EEXIST ? NewFileResult::NameTaken : NewFileResult::Failed;
    ::unlink(from.c_str());
    return NewFileResult::Done;
}

}  // namespace platform
