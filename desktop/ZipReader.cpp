// Reading and unpacking update packages with minizip.
#include "desktop/ZipReader.h"

#include <unzip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

#include "foundation/Logger.h"
#include "platform/FolderHandle.h"

namespace NvxUpdate {
namespace {

namespace fs = std::filesystem;
using platform::EntryKind;
using platform::file_identity;
using platform::FolderHandle;

// Size of the buffer Stage keeps on the stack; it also fits the int that minizip returns as the
// count read.
constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr unsigned kLogLevel = 89;
// The private folder of one run, beside the files it unpacks.
constexpr char kStagingPrefix[] = ".pud-";

// Reasons are fixed texts; anything that varies, such as a path or the system's answer, goes into
// a problem's detail. That lets zip_problem::Line be given another wording of the reason.
constexpr char kCancelled[] = "распаковка прервана";
constexpr char kCannotMakeFolder[] = "не удалось создать папку";
constexpr char kOutside[] = "путь выходит за пределы папки назначения";
constexpr char kThroughLink[] = "путь проходит через символическую ссылку";
constexpr char kCannotWrite[] = "не удалось записать файл";
constexpr char kCannotReadArchive[] = "Не удалось прочитать архив обновления";
constexpr char kProtected[] = "файл заменил бы запускаемую программу, он не записан";
constexpr char kDestinationGone[] = "Диск, на который записываются файлы, отключён";
constexpr char kNotUndone[] = "не удалось вернуть прежнее содержимое";
constexpr char kNoFiles[] = "В архиве обновления нет файлов";

unzFile Archive(void* handle) { return static_cast<unzFile>(handle); }

// Both slashes count, so a name such as "..\x" is split as well and its ".." is seen by
// IsSafeEntryName.
bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Such entries carry no file data. The run makes folders only on the way to a file, so an empty
// folder in the package is not created.
bool IsFolderName(const std::string& name) { return !name.empty() && IsSeparator(name.back()); }

// What the system said, as a fixed text of the interface's source language
// (the system's own is in the session's language, whatever the interface
// shows); the system's text goes to the log.
std::string SystemText(int error) {
    ZR480::Greyfin::Logger().Warning(kLogLevel, "NvxUpdate::ZipReader - %s",
                                     std::system_category().message(error).c_str());
    switch (error) {
        case ENOSPC:
        case EDQUOT:
            return "на диске недостаточно места";
        case EROFS:
            return "диск доступен только для чтения";
        case EACCES:
        case EPERM:
            return "нет доступа";
        case EIO:
            return "ошибка чтения или записи диска";
        case EISDIR:
            return "на этом месте находится папка";
        case ENAMETOOLONG:
            return "слишком длинное имя";
        default:
            return "системная ошибка";
    }
}

// The folders and the file name of an entry; "." and empty parts drop out.
std::vector<std::string> PathParts(const std::string& name) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The bound includes size() so that the text after the last separator is taken too; after a
    // trailing separator that is an empty part, which drops out. "a/./b\c" gives a, b, c. A ".."
    // is kept for the caller to judge.
    while (start <= name.size()) {
        std::size_t end = start;
        while (end < name.size() && !IsSeparator(name[end])) ++end;
        std::string part = name.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        start = end + 1;
    }
    return parts;
}

bool CurrentEntry(unzFile archive, unz_file_info64& info, std::string& name) {
    // Asked twice: this call fills the header, including the length of the name, and the second
    // fetches exactly that many bytes. Zero bytes inside a name survive in the string, where
    // IsSafeEntryName looks for them.
    if (unzGetCurrentFileInfo64(archive, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
        return false;
    name.assign(info.size_filename, '\0');
    if (name.empty()) return true;
    return unzGetCurrentFileInfo64(archive, &info, name.data(), name.size(), nullptr, 0, nullptr,
                                   0) == UNZ_OK;
}

// Calls `visit` with each entry's name and header in the archive's order
// until it returns false; false when the directory could not be walked.
template <typename Visit>
bool ForEachEntry(unzFile archive, Visit&& visit) {
    unz_global_info64 global{};
    if (unzGetGlobalInfo64(archive, &global) != UNZ_OK) return false;
    if (global.number_entry == 0) return true;
    if (unzGoToFirstFile(archive) != UNZ_OK) return false;
    for (ZPOS64_T index = 0;;) {
        unz_file_info64 info{};
        std::string name;
        if (!CurrentEntry(archive, info, name)) return false;
        // A visitor that stops early is not a failure, so it has to remember for itself why it
        // stopped.
        if (!visit(name, info)) return true;
        // Checked before advancing, so a failure of the next step is a real fault and not just the
        // end of the list.
        if (++index == global.number_entry) return true;
        if (unzGoToNextFile(archive) != UNZ_OK) return false;
    }
}

// write may take fewer bytes than offered or be interrupted by a signal, so the rest is offered
// again. The caller reads errno right after a false result.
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

// One run of ExtractTo: every entry is written into the private folder, then,
// when all are there, moved into place one by one; a failure while moving
// puts back what the run replaced.
class ZipReader::Unpacking {
public:
    // Options and result are held by reference, so the object must not outlive the ExtractTo call
    // that makes it.
    Unpacking(ZipReader& reader, fs::path destination, const zip_extract_options& options,
              zip_extraction& result)
        : reader_(reader),
          destination_(std::move(destination)),
          options_(options),
          result_(result) {}

    void Run() {
        int error = 0;
        root_ = std::make_shared<FolderHandle>(FolderHandle::Open(destination_, error));
        if (!root_->IsOpen()) return Fail({}, "Папка назначения недоступна", destination_.string());
        if (!DestinationPresent()) return;
        // Must come before the walk: Consider compares entry paths with what this notes, and
        // MoveOne compares file identities.
        NoteProtectedFile();
        // Must come before this run makes its own folder, whose name starts with the same prefix.
        RemoveLeftovers();
        stagingName_ = root_->MakeUniqueFolder(kStagingPrefix, error);
        if (stagingName_.empty()) return Fail({}, kCannotWrite, SystemText(error));
        bool created = false;
        staging_ = root_->OpenFolder(stagingName_, false, created, error);
        if (staging_.IsOpen()) {
            WalkEntries();
            // Called after the walk whether or not it found problems, and before the last look at
            // the cancel, so a cancel set during this call still stops the run.
            if (options_.writtenAside) options_.writtenAside();
            if (result_.problems.empty() && MayMoveIntoPlace()) MoveIntoPlace();
            // Runs after a failed walk as well as after a move, as the private folder has to be
            // emptied before it can be removed.
            RemoveStaging();
        } else {
            Fail({}, kCannotWrite, SystemText(error));
        }
        root_->Remove(stagingName_, true);  // stays only when it still holds replaced files
    }

private:
    struct staged_file {
        std::string entry;
        // Folders first, file name last; not empty, since Consider refuses a name without parts.
        std::vector<std::string> parts;
        std::string file;  // its name in the private folder
    };
    struct moved_file {
        // Keeps the folder open, so Undo works on the very folder the file was moved into without
        // looking up the path again.
        std::shared_ptr<FolderHandle> folder;
        std::string name;
        std::string backup;  // the replaced file's name in the private folder; empty when none
    };
    // Recorded in the order of creation, parents before children; Undo goes through them
    // backwards.
    struct made_folder {
        std::shared_ptr<FolderHandle> parent;
        std::string name;
    };

    // A null pointer means the caller offers no way to cancel.
    bool Cancelled() const { return options_.cancelled && options_.cancelled->load(); }

    // The last look at the cancel, taken once: a cancel seen here stops the
    // run as a problem of its own; one that comes later no longer stops the move.
    bool MayMoveIntoPlace() {
        if (Cancelled()) {
            Fail({}, kCancelled);
            return false;
        }
        // Asked again because unpacking can take long enough for the disk to be removed in the
        // meantime.
        return DestinationPresent();
    }

    // What a run killed while it moved files left: its private folder, with
    // package files not yet moved and the files it replaced. Nothing there
    // is what the folder should hold; only such folders' flat files are
    // removed, and nothing is reached through a link.
    void RemoveLeftovers() {
        // sizeof counts the closing zero: 6 - 1 + 6 = 11, the five characters of the prefix and
        // six more. A folder named ".pud-old" has 9 and is left alone.
        const std::size_t nameLength = sizeof(kStagingPrefix) - 1 + 6;
        for (const std::string& name : root_->Names()) {
            if (name.size() != nameLength || name.rfind(kStagingPrefix, 0) != 0 ||
                root_->KindOf(name) != EntryKind::Folder)
                continue;
            bool created = false;
            int error = 0;
            const FolderHandle leftover = root_->OpenFolder(name, false, created, error);
            if (!leftover.IsOpen()) continue;
            for (const std::string& file : leftover.Names())
                if (leftover.KindOf(file) != EntryKind::Folder) leftover.Remove(file, false);
            root_->Remove(name, true);
        }
    }

    // Recording a problem is also what stops the run: Consider stages nothing more and Run does
    // not start the move. An empty entry means the problem concerns the whole run.
    void Fail(std::string entry, std::string reason, std::string detail = {}) {
        result_.problems.push_back({std::move(entry), std::move(reason), std::move(detail)});
    }

    bool DestinationPresent() {
        // Without a callback the destination counts as present. The problem is recorded here, so
        // callers only have to stop.
        if (!options_.destinationPresent || options_.destinationPresent()) return true;
        Fail({}, kDestinationGone, destination_.string());
        return false;
    }

    // The program as named and, when that is a link, what it leads to.
    void NoteProtectedFile() {
        if (options_.protectedFile.empty()) return;
        // Compares the paths as text, without touching the disk. For destination "/opt/app" and
        // program "/opt/app/bin/run" the relative path is "bin/run", noted as the parts bin and
        // run; a result starting with ".." lies outside and is not noted.
        const fs::path relative = options_.protectedFile.lexically_normal().lexically_relative(
            destination_.lexically_normal());
        if (!relative.empty() && *relative.begin() != "..") protectedParts_ = PathParts(relative);
        for (bool follow : {false, true})
            if (auto identity = platform::IdentityOf(options_.protectedFile, follow))
                protectedIds_.push_back(*identity);
    }

    bool IsProtected(const file_identity& identity) const {
        return std::find(protectedIds_.begin(), protectedIds_.end(), identity) !=
               protectedIds_.end();
    }

    void WalkEntries() {
        bool cancelled = false;
        const bool walked = ForEachEntry(Archive(reader_.handle_),
                                         [&](const std::string& name, const unz_file_info64& info) {
                                             // Looked at before each entry; Stage looks again
                                             // before each chunk, so a large file does not delay a
                                             // cancel.
                                             cancelled = Cancelled();
                                             if (!cancelled && !IsFolderName(name))
                                                 Consider(name, info);
                                             return !cancelled;
                                         });
        // ForEachEntry also returns true when the visitor stopped it, so the cancel needs its own
        // branch. An archive is reported as having no files only when nothing else went wrong, as
        // refused entries leave the staged list empty too.
        if (!walked)
            Fail({}, kCannotReadArchive);
        else if (cancelled)
            Fail({}, kCancelled);
        else if (result_.problems.empty() && staged_.empty())
            Fail({}, kNoFiles);
    }

    // Every entry's name is judged, so that each refused one is reported;
    // data is written only while the run has no problem, as a run with one
    // keeps nothing.
    void Consider(const std::string& name, const unz_file_info64& info) {
        std::vector<std::string> parts = PathParts(name);
        // The test for parts catches names such as "." that pass the other check but leave no file
        // name to write.
        if (!IsSafeEntryName(name) || parts.empty()) return Fail(name, kOutside);
        if (!protectedParts_.empty() && parts == protectedParts_) return Fail(name, kProtected);
        if (!result_.problems.empty()) return;
        // The staged file is named by its index, "0", "1" and so on. Names from the archive are
        // not used in the private folder, so files of the same name from different folders do not
        // collide there.
        const std::string file = std::to_string(staged_.size());
        if (Stage(name, file, info)) staged_.push_back({name, std::move(parts), file});
    }

    bool Stage(const std::string& name, const std::string& file, const unz_file_info64& info) {
        unzFile archive = Archive(reader_.handle_);
        if (unzOpenCurrentFile(archive) != UNZ_OK) {
            Fail(name, "не удалось прочитать из архива");
            return false;
        }
        reader_.entryOpen_ = true;
        int error = 0;
        const platform::UniqueFd out = staging_.CreateFile(file, error);
        zip_problem why;
        // No early return here: the reason keeps the loop from starting, and control still reaches
        // the code that closes the entry.
        if (out.get() < 0) why = {{}, kCannotWrite, SystemText(error)};
        std::array<char, kChunkBytes> chunk;
        std::uint64_t size = 0;
        // Called with a null buffer, zlib's crc32 gives the starting value for a running checksum.
        uLong crc = crc32(0, nullptr, 0);
        while (why.reason.empty()) {
            if (Cancelled()) {
                why.reason = kCancelled;
                break;
            }
            const int read = unzReadCurrentFile(archive, chunk.data(), chunk.size());
            if (read < 0) {
                why.reason = "архив повреждён";
                break;
            }
            if (read == 0) break;
            // The budget is shared by all entries and counts bytes really unpacked, not the sizes
            // the headers claim. It is compared before subtracting because it is unsigned: with
            // 100 left, a chunk of 150 would wrap round to a huge allowance.
            if (static_cast<std::uint64_t>(read) > budget_) {
                why.reason = "превышен допустимый размер распаковки";
                break;
            }
            budget_ -= static_cast<std::uint64_t>(read);
            size += static_cast<std::uint64_t>(read);
            crc = crc32(crc, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(read));
            if (!WriteAll(out.get(), chunk.data(), static_cast<std::size_t>(read)))
                why = {{}, kCannotWrite, SystemText(errno)};
        }
        // Closed on every path, as the next entry is opened on the same archive handle.
        const int closed = unzCloseCurrentFile(archive);
        reader_.entryOpen_ = false;
        // Checked only when nothing else failed, since an entry left halfway would not add up
        // anyway. Length and checksum must both equal the archive's header, which also catches
        // data that ends early.
        if (why.reason.empty() &&
            (closed != UNZ_OK || size != info.uncompressed_size || crc != info.crc))
            why.reason = "архив повреждён (размер или контрольная сумма не совпадают)";
        if (why.reason.empty()) return true;
        // A failed entry is not added to the staged list, so RemoveStaging would not know about
        // this partial file.
        staging_.Remove(file, false);
        Fail(name, why.reason, why.detail);
        return false;
    }

    void MoveIntoPlace() {
        for (std::size_t i = 0; i < staged_.size(); ++i) {
            // The backup carries the index of the staged file with a "b" in front: "b0" cannot
            // clash with the staged file "0".
            if (!MoveOne(staged_[i], "b" + std::to_string(i))) return Undo();
        }
        // Filled only after every move succeeded, so an undone run reports no written files.
        for (const staged_file& file : staged_) result_.written.push_back(file.entry);
        staged_.clear();
        // Written out before success is reported: a disk is pulled out soon after.
        if (const int error = root_->SyncFileSystem()) {
            result_.incomplete = true;
            Fail({}, kCannotWrite, SystemText(error));
        }
    }

    bool MoveOne(const staged_file& file, const std::string& backupName) {
        std::shared_ptr<FolderHandle> folder = root_;
        // Walks every part but the last, one folder at a time from the open root; for
        // "bin/data/x.txt" it opens bin, then data within it. A part that is a symbolic link shows
        // up as ELOOP and gets a reason of its own.
        for (std::size_t i = 0; i + 1 < file.parts.size(); ++i) {
            bool created = false;
            int error = 0;
            auto next = std::make_shared<FolderHandle>(
                folder->OpenFolder(file.parts[i], true, created, error));
            // Noted before the check below, so a folder that was made but could not be opened is
            // still removed by Undo.
            if (created) made_.push_back({folder, file.parts[i]});
            if (!next->IsOpen()) {
                if (error == ELOOP)
                    Fail(file.entry, kThroughLink, file.parts[i]);
                else
                    Fail(file.entry, kCannotMakeFolder, SystemText(error));
                return false;
            }
            folder = std::move(next);
        }
        const std::string& leaf = file.parts.back();
        file_identity there;
        std::string backup;
        switch (folder->KindOf(leaf, &there)) {
            case EntryKind::Missing:
                break;
            case EntryKind::Folder:
                Fail(file.entry, kCannotWrite, SystemText(EISDIR));
                return false;
            default:
                // Consider compared only the path as written; this catches an entry that reaches
                // the program by another name.
                if (IsProtected(there)) {
                    Fail(file.entry, kProtected);
                    return false;
                }
                // Kept aside until the whole package is in place.
                if (const int error = folder->Rename(leaf, staging_, backupName)) {
                    Fail(file.entry, kCannotWrite, SystemText(error));
                    return false;
                }
                backup = backupName;
        }
        if (const int error = staging_.Rename(file.file, *folder, leaf)) {
            // This file is not in the moved list yet, so Undo would not restore it; it has to be
            // put back here. If that fails too, Undo sees the flag and reports it.
            if (!backup.empty() && staging_.Rename(backup, *folder, leaf) != 0)
                result_.incomplete = true;
            Fail(file.entry, kCannotWrite, SystemText(error));
            return false;
        }
        // An empty backup tells Undo to remove the file instead of restoring an earlier one.
        moved_.push_back({folder, leaf, backup});
        return true;
    }

    // Takes the package's files back out and puts back what they replaced.
    void Undo() {
        // Backwards because a package may name the same path twice. The first move puts the
        // original in b0, the second puts the first package file in b1; restoring b1 and then b0
        // ends with the original, while the other order would leave a package file.
        for (auto it = moved_.rbegin(); it != moved_.rend(); ++it) {
            const int error = it->backup.empty()
                                  ? it->folder->Remove(it->name, false)
                                  : staging_.Rename(it->backup, *it->folder, it->name);
            // Carries on after a failure, so as much as possible is restored.
            if (error != 0) result_.incomplete = true;
        }
        moved_.clear();
        // Children go before their parents. The results are ignored: a folder that cannot be
        // removed stays without being reported.
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) it->parent->Remove(it->name, true);
        // The detail names the private folder, where replaced files that could not be put back
        // still lie.
        if (result_.incomplete) Fail({}, kNotUndone, (destination_ / stagingName_).string());
    }

    // The files not moved into place and, after a whole run, the files it
    // replaced; files it could not put back stay.
    void RemoveStaging() {
        // The list is empty after a completed move. After an undone one it still names files that
        // had left the folder, so a failed removal is ignored.
        for (const staged_file& file : staged_) staging_.Remove(file.file, false);
        if (!result_.Succeeded()) return;
        // One written name per staged file, so these indexes give the same backup names as
        // MoveIntoPlace. Entries that replaced nothing have no backup, and removing theirs does
        // nothing.
        for (std::size_t i = 0; i < result_.written.size(); ++i)
            staging_.Remove("b" + std::to_string(i), false);
    }

    ZipReader& reader_;
    const fs::path destination_;
    const zip_extract_options& options_;
    zip_extraction& result_;
    // Shared because the records of moved files and made folders may refer to the root as well as
    // to folders below it.
    std::shared_ptr<FolderHandle> root_;
    std::string stagingName_;
    FolderHandle staging_;
    std::vector<std::string> protectedParts_;
    std::vector<file_identity> protectedIds_;
    // Initialised from options_, which must therefore stay declared above it.
    std::uint64_t budget_ = options_.limits.maxTotalBytes;
    // A file's position here is also its name in the private folder and the number of its backup.
    std::vector<staged_file> staged_;
    std::vector<moved_file> moved_;
    std::vector<made_folder> made_;
};

// Entry "a.txt", reason R and detail D give "a.txt": R (D), with the quotes; without an entry the
// line starts at the reason. The reason is a parameter, so the caller can pass a translated one.
std::string zip_problem::Line(const std::string& shownReason) const {
    std::string line = entry.empty() ? shownReason : "\"" + entry + "\": " + shownReason;
    return detail.empty() ? line : line + " (" + detail + ")";
}

bool IsSafeEntryName(const std::string& name) {
    if (name.empty() || IsSeparator(name.front())) return false;
    // Refuses drive prefixes such as "C:x", which are not relative names on every system.
    if (name.size() >= 2 && name[1] == ':') return false;
    const std::vector<std::string> parts = PathParts(name);
    // Whole parts are compared: "a/../b" is refused although it would stay inside, while "a..b" is
    // an ordinary name.
    if (std::find(parts.begin(), parts.end(), "..") != parts.end()) return false;
    // A C string ends at the first zero byte, so the system would see a shorter name than the one
    // judged here.
    return name.find('\0') == std::string::npos;
}

ZipReader::~ZipReader() { Close(); }

// Drops the earlier archive and its lists first, even if the new one then fails to open. The lists
// stay empty until ListEntries is called.
bool ZipReader::Open(const fs::path& archive) {
    Close();
    handle_ = unzOpen64(archive.c_str());
    return handle_ != nullptr;
}

bool ZipReader::ListEntries() {
    fileNames_.clear();
    folderNames_.clear();
    if (!handle_) return false;
    // If the walk fails partway the lists keep the names found so far, so they are complete only
    // when this returns true.
    return ForEachEntry(Archive(handle_), [this](const std::string& name, const unz_file_info64&) {
        (IsFolderName(name) ? folderNames_ : fileNames_).push_back(name);
        return true;
    });
}

void ZipReader::Close() {
    fileNames_.clear();
    folderNames_.clear();
    if (!handle_) return;
    // Ends an entry whose reading was begun and not finished before the archive goes. With no
    // handle the function has already returned, so a second call is harmless.
    if (entryOpen_) unzCloseCurrentFile(Archive(handle_));
    entryOpen_ = false;
    unzClose(Archive(handle_));
    handle_ = nullptr;
}

zip_extraction ZipReader::ExtractTo(const fs::path& destination,
                                    const zip_extract_options& options) {
    zip_extraction result;
    if (!handle_) {
        result.problems.push_back({{}, "Не удалось открыть архив обновления", {}});
        return result;
    }
    // A temporary, so its folder handles are released at the end of this statement, before the
    // result goes back. ListEntries need not have been called, as the run walks the archive
    // itself.
    Unpacking(*this, destination, options, result).Run();
    return result;
}

}  // namespace NvxUpdate
