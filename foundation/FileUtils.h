// Small file-system helpers: existence checks, the program's own folder, a
// wildcard listing, whole-file reads, and creating or deleting folder trees.
// Paths are std::filesystem::path (UTF-8 bytes on Linux); callers holding
// wide text convert it at the edge with ToUtf8/FromUtf8.
// Nothing here throws apart from allocation failures.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ZR480::Utilities {

// Trailing separators are ignored ("dir/" is "dir"); the root stays the root.
bool DirectoryExists(const std::filesystem::path& path);
// True when the path exists and is not a folder.
bool FileExists(const std::filesystem::path& path);
bool FileExistsA(const std::string& path);

// The running program's folder (from /proc/self/exe); empty when it cannot be taken.
std::string ModuleDirectoryA();
std::wstring ModuleDirectoryW();
// Store the above; true when it is not empty.
bool GetModuleDirectoryA(std::string& directory);
bool GetModuleDirectoryW(std::wstring& directory);

// One entry of a listing. Links are reported as themselves, never followed.
struct FindRecord {
    std::string name;  // the entry's own name, no folder
    bool isFolder = false;
    bool isLink = false;
    std::uint64_t size = 0;  // 0 for folders, as folder sizes are not recorded
    std::chrono::system_clock::time_point lastWriteTime;
    std::chrono::system_clock::time_point lastAccessTime;
    std::chrono::system_clock::time_point changeTime;  // last status change
};

// Lists the entries of pattern's folder whose names match pattern's last
// component ("*" and "?" wildcards, letters without regard to case, "*.*"
// matching every name), except "." and "..". Clears `found` first; false when
// nothing matches or the folder cannot be read.
bool ListFiles(const std::filesystem::path& pattern, std::vector<FindRecord>& found);

// Clears `data`, then reads the whole file; false for an empty path or a file
// that cannot be opened or read (an empty file gives an empty vector and true).
bool ReadFileBytes(const std::filesystem::path& path, std::vector<unsigned char>& data);
// The same, but a file of more than maxBytes is refused (false, `tooLarge`
// set, `data` empty) before or as soon as the read passes the bound.
bool ReadFileBytes(const std::filesystem::path& path, std::vector<unsigned char>& data,
                   std::uint64_t maxBytes, bool& tooLarge);

// Creates one folder whose parent exists. True when the path is a folder
// afterwards, whoever made it: a folder that another process creates between
// the check and the create counts as made.
bool MakeFolder(const std::filesystem::path& path);

// Creates every missing folder of the path; one that another process creates
// meanwhile counts as made. On failure the folders created by
// this call are removed again, newest first, errno keeps the cause, and the
// result is false.
bool CreateDirectoryTree(const std::filesystem::path& path);

// Deletes a folder with everything in it. Symbolic links are never followed:
// a link inside the tree is removed as a link and its target left alone, and a
// path that is itself a link is refused. Returns 0 on success, else the errno
// of the failure (ENOENT for a folder that does not exist).
int DeleteFolderTree(const std::filesystem::path& path);

}  // namespace ZR480::Utilities
