// Reads a downloaded update package (a ZIP archive) and unpacks its files
// under one folder. The archive comes from a web server, so every entry is
// treated as hostile: names that climb out of the folder are refused, data is
// copied in bounded chunks whatever the header claims, and each entry's size
// and checksum are checked once it has been read to its end.
//
// A package is taken whole or not at all: every file is first written into a
// private folder beside the others, and only when all of them are there and
// checked are they moved into place. A run that fails or is cancelled removes
// what it wrote and leaves the files that were there before; the folder is
// walked by descriptors, never through a link. The private folders a killed
// run left behind are removed by the next run in that folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace NvxUpdate {

struct zip_limits {
    // Most bytes written for all entries of one archive together.
    std::uint64_t maxTotalBytes = 1024ull * 1024 * 1024;
};

struct zip_extract_options {
    // An entry that would land on this file is refused, so a package cannot
    // replace the program started after it (nor what a link there leads to).
    std::filesystem::path protectedFile;
    zip_limits limits;
    // Once it turns true, nothing more is written and the run is undone.
    const std::atomic<bool>* cancelled = nullptr;
    // Asked once the destination is open and again before anything is moved
    // into place: false when it is no longer the folder meant (a disk that
    // was removed leaves a bare mount-point folder).
    std::function<bool()> destinationPresent;
    // Called once every file is written aside, just before the run looks
    // for the last time whether it was cancelled (tests cancel there).
    std::function<void()> writtenAside;
};

// An entry refused or failed, or the archive as a whole. The reason is a
// fixed text of the interface's source language, so that the dialog can show
// it translated; names and what the system said are kept apart from it.
struct zip_problem {
    std::string entry;  // empty for the archive as a whole
    std::string reason;
    // What the system said (a fixed text of the interface's source
    // language), or the folder concerned; may be empty.
    std::string detail;
    // `"entry": reason (detail)`, with `shownReason` in place of the reason.
    std::string Line(const std::string& shownReason) const;
    std::string Line() const { return Line(reason); }
};

struct zip_extraction {
    std::vector<std::string> written;   // entry names unpacked (none unless all were)
    std::vector<zip_problem> problems;  // one per entry refused or failed
    // Part of the package was moved into place and could not be taken back:
    // the destination holds neither the old files nor the whole package.
    bool incomplete = false;
    // The whole package is in place.
    bool Succeeded() const { return problems.empty() && !written.empty(); }
};

class ZipReader {
public:
    ZipReader() = default;
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    bool Open(const std::filesystem::path& archive);
    bool IsOpen() const { return handle_ != nullptr; }
    // Fills the file and folder names (a name ending in "/" or "\" is a
    // folder); false when the archive's directory could not be walked whole.
    bool ListEntries();
    void Close();

    const std::vector<std::string>& FileNames() const { return fileNames_; }
    const std::vector<std::string>& FolderNames() const { return folderNames_; }

    // Unpacks every file entry under `destination` (an existing folder);
    // folders are made as the files need them. Every entry is looked at, so
    // that each refused one is reported, but nothing is kept unless all are.
    zip_extraction ExtractTo(const std::filesystem::path& destination,
                             const zip_extract_options& options = {});

private:
    class Unpacking;

    void* handle_ = nullptr;  // the minizip archive, null when closed
    bool entryOpen_ = false;
    std::vector<std::string> fileNames_;
    std::vector<std::string> folderNames_;
};

// True for an entry name that stays inside the folder it is unpacked to: no
// "..", no leading "/" or "\", no drive letter, nothing empty.
bool IsSafeEntryName(const std::string& name);

}  // namespace NvxUpdate
