// Reads a downloaded update package (a ZIP archive) and unpacks its files
// under one folder. The archive comes from a web server, so every entry is
// treated as hostile: names that climb out of the folder are refused, data is
// copied in bounded chunks whatever the header claims, and each entry's size
// and checksum are checked once it has been read to its end.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace NvxUpdate {

struct zip_limits {
    // Most bytes written for all entries of one archive together.
    std::uint64_t maxTotalBytes = 1024ull * 1024 * 1024;
};

// An entry refused or failed, or the archive as a whole. The reason is a
// fixed text of the interface's source language, so that the dialog can show
// it translated; names and what the system said are kept apart from it.
struct zip_problem {
    std::string entry;  // empty for the archive as a whole
    std::string reason;
    std::string detail;  // what the system said, or the folder concerned; may be empty
    // `"entry": reason (detail)`, with `shownReason` in place of the reason.
    std::string Line(const std::string& shownReason) const;
    std::string Line() const { return Line(reason); }
};

struct zip_extraction {
    std::vector<std::string> written;   // entry names unpacked
    std::vector<zip_problem> problems;  // one per entry refused or failed
    bool Succeeded() const { return problems.empty(); }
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
    // folders are made as the files need them. An entry that would land on
    // `protectedFile` is refused, so a package cannot replace the program
    // started after it. Once `cancelled` turns true, nothing more is written
    // (an entry being copied is dropped) and the extraction reports it.
    zip_extraction ExtractTo(const std::filesystem::path& destination,
                             const std::filesystem::path& protectedFile = {},
                             const zip_limits& limits = {},
                             const std::atomic<bool>* cancelled = nullptr);

private:
    bool ExtractCurrent(const std::string& name, const std::filesystem::path& root,
                        const std::filesystem::path& protectedFile, std::uint64_t& budget,
                        const std::atomic<bool>* cancelled, zip_extraction& result);

    void* handle_ = nullptr;  // the minizip archive, null when closed
    bool entryOpen_ = false;
    std::vector<std::string> fileNames_;
    std::vector<std::string> folderNames_;
};

// True for an entry name that stays inside the folder it is unpacked to: no
// "..", no leading "/" or "\", no drive letter, nothing empty.
bool IsSafeEntryName(const std::string& name);

}  // namespace NvxUpdate
