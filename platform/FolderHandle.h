// A folder held open by its descriptor, and the files and folders inside it
// reached one name at a time from there. Nothing is ever reached through a
// symbolic link: a name that is a link where a folder or a new file is
// expected is refused, and a rename replaces a link, never what it points to.
// Another process swapping a folder for a link meanwhile therefore cannot
// send a write outside the folder that was opened.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"

namespace platform {

// What a name is, without following a link.
enum class EntryKind { Missing, File, Folder, Link, Other };

// A file's identity on its file system.
struct file_identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const file_identity&) const = default;
};

// The identity of what `path` names (through links when `followLinks`).
std::optional<file_identity> IdentityOf(const std::filesystem::path& path, bool followLinks);

class FolderHandle {
public:
    FolderHandle() = default;
    // The folder at `path` (links in its parents are followed, the last
    // component must be a folder itself). `error` is errno on failure.
    static FolderHandle Open(const std::filesystem::path& path, int& error);

    bool IsOpen() const { return fd_.get() >= 0; }

    // The sub-folder `name` (one path component), made (mode 0755) when it is
    // missing and `create`; `created` tells whether it was made here.
    FolderHandle OpenFolder(const std::string& name, bool create, bool& created, int& error) const;
    // A new file `name` (mode 0644) open for writing; fails when the name exists.
    UniqueFd CreateFile(const std::string& name, int& error) const;
    // Makes a new, empty sub-folder (mode 0700) named `prefix` and six
    // random characters; its name, or empty on failure.
    std::string MakeUniqueFolder(const std::string& prefix, int& error) const;

    EntryKind KindOf(const std::string& name, file_identity* identity = nullptr) const;
    // The names in the folder ("." and ".." left out); empty when it cannot be read.
    std::vector<std::string> Names() const;
    // Moves `name` to `toName` in the folder `to`, replacing a file or link
    // there; 0 or the errno.
    int Rename(const std::string& name, const FolderHandle& to, const std::string& toName) const;
    // Removes the file or link `name`, or the empty folder `name`; 0 or the errno.
    int Remove(const std::string& name, bool folder) const;
    // Writes out whatever the folder's file system still holds in memory; 0 or the errno.
    int SyncFileSystem() const;

private:
    explicit FolderHandle(int fd) : fd_(fd) {}
    UniqueFd fd_;
};

}  // namespace platform
