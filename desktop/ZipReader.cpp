// Reading and unpacking update packages with minizip.
#include "desktop/ZipReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace NvxUpdate {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr char kCancelled[] = "распаковка прервана";

unzFile Archive(void* handle) { return static_cast<unzFile>(handle); }

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsFolderName(const std::string& name) { return !name.empty() && IsSeparator(name.back()); }

bool IsCancelled(const std::atomic<bool>* cancelled) { return cancelled && cancelled->load(); }

// `inner` (canonical) is `root` (canonical) or below it.
bool IsInside(const fs::path& inner, const fs::path& root) {
    auto [rootEnd, innerEnd] = std::mismatch(root.begin(), root.end(), inner.begin(), inner.end());
    return rootEnd == root.end();
}

constexpr char kCannotMakeFolder[] = "не удалось создать папку";
constexpr char kOutside[] = "путь выходит за пределы папки назначения";
constexpr char kCannotWrite[] = "не удалось записать файл";
constexpr char kCannotReadArchive[] = "Не удалось прочитать архив обновления";

// Makes `folder` (lexically below `root`) and gives its canonical form. The
// part already on the disk is resolved first: when a link there leads
// outside `root`, the entry is refused before any folder is made.
bool MakeFolderInside(const fs::path& root, const fs::path& folder, fs::path& made,
                      zip_problem& why) {
    std::error_code error;
    fs::path existing = folder;
    while (existing != root &&
           fs::symlink_status(existing, error).type() == fs::file_type::not_found)
        existing = existing.parent_path();
    const fs::path base = fs::canonical(existing, error);
    if (error) {
        why = {{}, kCannotMakeFolder, error.message()};
        return false;
    }
    if (!IsInside(base, root)) {
        why = {{}, kOutside, {}};
        return false;
    }
    fs::create_directories(base / folder.lexically_relative(existing), error);
    if (!error) made = fs::canonical(folder, error);
    if (error) {
        why = {{}, kCannotMakeFolder, error.message()};
        return false;
    }
    // Checked again: the folders may have changed on the disk meanwhile.
    if (!IsInside(made, root)) {
        why = {{}, kOutside, {}};
        return false;
    }
    return true;
}

bool CurrentEntry(unzFile archive, unz_file_info64& info, std::string& name) {
    if (unzGetCurrentFileInfo64(archive, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
        return false;
    name.assign(info.size_filename, '\0');
    if (name.empty()) return true;
    return unzGetCurrentFileInfo64(archive, &info, name.data(), name.size(), nullptr, 0, nullptr,
                                   0) == UNZ_OK;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

std::string zip_problem::Line(const std::string& shownReason) const {
    std::string line = entry.empty() ? shownReason : "\"" + entry + "\": " + shownReason;
    return detail.empty() ? line : line + " (" + detail + ")";
}

bool IsSafeEntryName(const std::string& name) {
    if (name.empty() || IsSeparator(name.front())) return false;
    if (name.size() >= 2 && name[1] == ':') return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = start;
        while (end < name.size() && !IsSeparator(name[end])) ++end;
        if (name.compare(start, end - start, "..") == 0 && end - start == 2) return false;
        start = end + 1;
    }
    return name.find('\0') == std::string::npos;
}

ZipReader::~ZipReader() { Close(); }

bool ZipReader::Open(const fs::path& archive) {
    Close();
    handle_ = unzOpen64(archive.c_str());
    return handle_ != nullptr;
}

bool ZipReader::ListEntries() {
    fileNames_.clear();
    folderNames_.clear();
    if (!handle_) return false;
    unz_global_info64 global{};
    if (unzGetGlobalInfo64(Archive(handle_), &global) != UNZ_OK) return false;
    if (global.number_entry == 0) return true;
    if (unzGoToFirstFile(Archive(handle_)) != UNZ_OK) return false;
    for (ZPOS64_T index = 0;;) {
        unz_file_info64 info{};
        std::string name;
        if (!CurrentEntry(Archive(handle_), info, name)) return false;
        (IsFolderName(name) ? folderNames_ : fileNames_).push_back(name);
        if (++index == global.number_entry) return true;
        if (unzGoToNextFile(Archive(handle_)) != UNZ_OK) return false;
    }
}

void ZipReader::Close() {
    fileNames_.clear();
    folderNames_.clear();
    if (!handle_) return;
    if (entryOpen_) unzCloseCurrentFile(Archive(handle_));
    entryOpen_ = false;
    unzClose(Archive(handle_));
    handle_ = nullptr;
}

zip_extraction ZipReader::ExtractTo(const fs::path& destination, const fs::path& protectedFile,
                                    const zip_limits& limits, const std::atomic<bool>* cancelled) {
    zip_extraction result;
    if (!handle_) {
        result.problems.push_back({{}, "Не удалось открыть архив обновления", {}});
        return result;
    }
    std::error_code error;
    const fs::path root = fs::canonical(destination, error);
    if (error) {
        result.problems.push_back({{}, "Папка назначения недоступна", destination.string()});
        return result;
    }
    fs::path program;
    if (!protectedFile.empty()) program = fs::weakly_canonical(protectedFile, error);

    unz_global_info64 global{};
    if (unzGetGlobalInfo64(Archive(handle_), &global) != UNZ_OK) {
        result.problems.push_back({{}, kCannotReadArchive, {}});
        return result;
    }
    if (global.number_entry == 0) return result;
    if (unzGoToFirstFile(Archive(handle_)) != UNZ_OK) {
        result.problems.push_back({{}, kCannotReadArchive, {}});
        return result;
    }
    std::uint64_t budget = limits.maxTotalBytes;
    for (ZPOS64_T index = 0;;) {
        unz_file_info64 info{};
        std::string name;
        if (!CurrentEntry(Archive(handle_), info, name)) {
            result.problems.push_back({{}, kCannotReadArchive, {}});
            return result;
        }
        if (IsCancelled(cancelled)) {
            result.problems.push_back({{}, kCancelled, {}});
            return result;
        }
        if (!IsFolderName(name)) ExtractCurrent(name, root, program, budget, cancelled, result);
        if (++index == global.number_entry) return result;
        if (unzGoToNextFile(Archive(handle_)) != UNZ_OK) {
            result.problems.push_back({{}, kCannotReadArchive, {}});
            return result;
        }
    }
}

bool ZipReader::ExtractCurrent(const std::string& name, const fs::path& root,
                               const fs::path& protectedFile, std::uint64_t& budget,
                               const std::atomic<bool>* cancelled, zip_extraction& result) {
    auto refuse = [&](zip_problem why) {
        why.entry = name;
        result.problems.push_back(std::move(why));
        return false;
    };
    if (!IsSafeEntryName(name)) return refuse({{}, kOutside, {}});
    std::string relative = name;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    const fs::path target = (root / relative).lexically_normal();

    fs::path folder;
    zip_problem folderProblem;
    if (!MakeFolderInside(root, target.parent_path(), folder, folderProblem))
        return refuse(folderProblem);
    const fs::path output = folder / target.filename();
    if (!protectedFile.empty() && output == protectedFile)
        return refuse({{}, "файл заменил бы запускаемую программу, он не записан", {}});

    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(Archive(handle_), &info, nullptr, 0, nullptr, 0, nullptr, 0) !=
            UNZ_OK ||
        unzOpenCurrentFile(Archive(handle_)) != UNZ_OK)
        return refuse({{}, "не удалось прочитать из архива", {}});
    entryOpen_ = true;

    // Written beside the target and renamed over it once whole and checked,
    // so a damaged entry never replaces a good file.
    std::string temporary = (folder / ".pud-XXXXXX").string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        unzCloseCurrentFile(Archive(handle_));
        entryOpen_ = false;
        return refuse({{}, kCannotWrite, std::strerror(errno)});
    }
    zip_problem why;
    std::array<char, kChunkBytes> chunk;
    std::uint64_t size = 0;
    uLong crc = crc32(0, nullptr, 0);
    for (;;) {
        if (IsCancelled(cancelled)) {
            why.reason = kCancelled;
            break;
        }
        const int read = unzReadCurrentFile(Archive(handle_), chunk.data(), chunk.size());
        if (read < 0) {
            why.reason = "архив повреждён";
            break;
        }
        if (read == 0) break;
        if (static_cast<std::uint64_t>(read) > budget) {
            why.reason = "превышен допустимый размер распаковки";
            break;
        }
        budget -= static_cast<std::uint64_t>(read);
        size += static_cast<std::uint64_t>(read);
        crc = crc32(crc, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(read));
        if (!WriteAll(fd, chunk.data(), static_cast<std::size_t>(read))) {
            why = {{}, kCannotWrite, std::strerror(errno)};
            break;
        }
    }
    const int closed = unzCloseCurrentFile(Archive(handle_));
    entryOpen_ = false;
    if (why.reason.empty() &&
        (closed != UNZ_OK || size != info.uncompressed_size || crc != info.crc))
        why.reason = "архив повреждён (размер или контрольная сумма не совпадают)";
    if (::close(fd) != 0 && why.reason.empty()) why = {{}, kCannotWrite, std::strerror(errno)};
    if (why.reason.empty() && ::rename(temporary.c_str(), output.c_str()) != 0)
        why = {{}, kCannotWrite, std::strerror(errno)};
    if (!why.reason.empty()) {
        ::unlink(temporary.c_str());
        return refuse(why);
    }
    ::chmod(output.c_str(), 0644);
    result.written.push_back(name);
    return true;
}

}  // namespace NvxUpdate
