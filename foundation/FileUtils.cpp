// File-system helpers on Linux calls: stat for existence, /proc/self/exe for
// the program's folder, fnmatch for listings, and *at() calls for the folder
// tree removal so that it never steps through a symbolic link.
#include "foundation/FileUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "foundation/TextUtils.h"
#include "platform/UniqueFd.h"

namespace ZR480::Utilities {
namespace {

// Drops trailing separators but keeps a lone root.
std::string WithoutTrailingSeparators(const std::filesystem::path& path) {
    std::string text = TrimRight(path.native(), '/');
    if (text.empty() && !path.empty() && path.native().front() == '/') return "/";
    return text;
}

std::chrono::system_clock::time_point ToTimePoint(const struct timespec& ts) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// Names of a folder's entries without "." and ".."; the fd stays open.
bool ReadEntryNames(int dirFd, std::vector<std::string>& names) {
    int copy = ::dup(dirFd);
    if (copy < 0) return false;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return false;
    }
    ::rewinddir(dir);
    while (struct dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return true;
}

// A folder of the tree without write access would keep its entries; like a
// read-only attribute, that is cleared once and the removal tried again.
int UnlinkAt(int dirFd, const std::string& name, int flags) {
    if (::unlinkat(dirFd, name.c_str(), flags) == 0) return 0;
    if (errno != EACCES && errno != EPERM) return errno;
    struct stat st {};
    if (::fstat(dirFd, &st) != 0 || ::fchmod(dirFd, st.st_mode | S_IRWXU) != 0) return EACCES;
    return ::unlinkat(dirFd, name.c_str(), flags) == 0 ? 0 : errno;
}

// The folder itself gets the same one retry as its entries. Its parent stays,
// so the parent is given its own mode back after the retry.
int RemoveFolderItself(const std::string& folder) {
    if (::rmdir(folder.c_str()) == 0) return 0;
    if (errno != EACCES && errno != EPERM) return errno;
    std::filesystem::path parent = std::filesystem::path(folder).parent_path();
    if (parent.empty()) parent = ".";
    platform::UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (parentFd.get() < 0 || ::fstat(parentFd.get(), &st) != 0 ||
        ::fchmod(parentFd.get(), st.st_mode | S_IRWXU) != 0) {
        return EACCES;
    }
    const int result = ::rmdir(folder.c_str()) == 0 ? 0 : errno;
    ::fchmod(parentFd.get(), st.st_mode & 07777);
    return result;
}

// Empties the folder open as dirFd; entries that cannot be removed are left.
void DeleteContents(int dirFd) {
    std::vector<std::string> names;
    if (!ReadEntryNames(dirFd, names)) return;
    for (const auto& name : names) {
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            platform::UniqueFd sub(
                ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.get() >= 0) DeleteContents(sub.get());
            UnlinkAt(dirFd, name, AT_REMOVEDIR);
        } else {
            UnlinkAt(dirFd, name, 0);  // a link goes as a link
        }
    }
}

}  // namespace

bool DirectoryExists(const std::filesystem::path& path) {
    std::string trimmed = WithoutTrailingSeparators(path);
    struct stat st {};
    return !trimmed.empty() && ::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileExists(const std::filesystem::path& path) {
    std::string trimmed = WithoutTrailingSeparators(path);
    struct stat st {};
    return !trimmed.empty() && ::stat(trimmed.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool FileExistsA(const std::string& path) { return FileExists(path); }

std::string ModuleDirectoryA() {
    std::error_code error;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || exe.empty()) return {};
    const std::string& text = exe.native();
    std::size_t slash = text.rfind('/');
    if (slash == std::string::npos) return text;
    return slash == 0 ? "/" : text.substr(0, slash);
}

std::wstring ModuleDirectoryW() { return FromUtf8(ModuleDirectoryA()); }

bool GetModuleDirectoryA(std::string& directory) {
    directory = ModuleDirectoryA();
    return !directory.empty();
}

bool GetModuleDirectoryW(std::wstring& directory) {
    directory = ModuleDirectoryW();
    return !directory.empty();
}

bool ListFiles(const std::filesystem::path& pattern, std::vector<FindRecord>& found) {
    found.clear();
    std::string namePattern = pattern.filename().native();
    if (namePattern.empty()) return false;
    // "*.*" is the everything pattern of the callers, dotless names included.
    if (namePattern == "*.*") namePattern.resize(1);  // "*"
    std::filesystem::path folder = pattern.parent_path();
    if (folder.empty()) folder = ".";

    platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<std::string> names;
    if (dir.get() < 0 || !ReadEntryNames(dir.get(), names)) return false;
    for (const auto& name : names) {
        if (::fnmatch(namePattern.c_str(), name.c_str(), FNM_CASEFOLD) != 0) continue;
        struct stat st {};
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        FindRecord record;
        record.name = name;
        record.isFolder = S_ISDIR(st.st_mode);
        record.isLink = S_ISLNK(st.st_mode);
        record.size = record.isFolder ? 0 : static_cast<std::uint64_t>(st.st_size);
        record.lastWriteTime = ToTimePoint(st.st_mtim);
        record.lastAccessTime = ToTimePoint(st.st_atim);
        record.changeTime = ToTimePoint(st.st_ctim);
        found.push_back(std::move(record));
    }
    return !found.empty();
}

bool ReadFileBytes(const std::filesystem::path& path, std::vector<unsigned char>& data) {
    bool tooLarge = false;
    return ReadFileBytes(path, data, std::numeric_limits<std::uint64_t>::max(), tooLarge);
}

bool ReadFileBytes(const std::filesystem::path& path, std::vector<unsigned char>& data,
                   std::uint64_t maxBytes, bool& tooLarge) {
    data.clear();
    tooLarge = false;
    if (path.empty()) return false;
    // Opened without waiting: a named pipe nobody writes to would otherwise
    // hold the open for ever; it then reads as empty. Reads wait again, so a
    // pipe that has a writer is read to its end.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    platform::UniqueFd file(fd);
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
    struct stat status {};
    if (::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode) &&
        static_cast<std::uint64_t>(status.st_size) > maxBytes) {
        tooLarge = true;
        return false;
    }
    unsigned char buffer[65536];
    for (;;) {
        ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            data.clear();
            return false;
        }
        if (got == 0) return true;
        // A file that grows while it is read is held to the same bound.
        if (static_cast<std::uint64_t>(got) > maxBytes - data.size()) {
            data.clear();
            tooLarge = true;
            return false;
        }
        data.insert(data.end(), buffer, buffer + got);
    }
}

bool MakeFolder(const std::filesystem::path& path) {
    if (DirectoryExists(path)) return true;
    const std::string folder = WithoutTrailingSeparators(path);
    return !folder.empty() && (::mkdir(folder.c_str(), 0777) == 0 || DirectoryExists(folder));
}

bool CreateDirectoryTree(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path full = std::filesystem::absolute(path, error);
    if (error) {
        errno = error.value();
        return false;
    }
    if (DirectoryExists(full)) return true;

    std::vector<std::filesystem::path> created;
    std::filesystem::path partial;
    int failure = 0;
    for (const auto& part : full) {
        partial /= part;
        if (part.empty() || DirectoryExists(partial)) continue;
        if (::mkdir(partial.c_str(), 0777) == 0) {
            created.push_back(partial);
            continue;
        }
        failure = errno;
        if (!DirectoryExists(partial)) break;
        failure = 0;  // made by someone else meanwhile: not ours to undo
    }
    if (failure == 0) return true;

    // Leave the disk as it was before the call.
    for (auto it = created.rbegin(); it != created.rend(); ++it) {
        if (DeleteFolderTree(*it) != 0) break;
    }
    errno = failure;
    return false;
}

int DeleteFolderTree(const std::filesystem::path& path) {
    std::string folder = WithoutTrailingSeparators(path);
    if (folder.empty()) return ENOENT;
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    {
        platform::UniqueFd dir(fd);
        DeleteContents(dir.get());
    }
    return RemoveFolderItself(folder);
}

}  // namespace ZR480::Utilities
