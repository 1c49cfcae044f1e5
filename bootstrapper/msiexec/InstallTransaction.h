// The file side of one installation, made so that the earlier install stays
// whole until the end and can be brought back: folders below the install
// folder are made (a link where a folder belongs is moved aside and a real
// folder made in its place); files are first all written aside, then renamed
// into place with what stood there kept under a second name, so a program
// running from an earlier file keeps it and a link is replaced, not written
// through. A failure, or an end without Commit, undoes every step in reverse.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace MsiExec {

class InstallTransaction {
public:
    // `root`: the install folder; its links are followed, those below it are not.
    explicit InstallTransaction(std::filesystem::path root) : root_(std::move(root)) {}
    ~InstallTransaction() { RollBack(); }
    InstallTransaction(const InstallTransaction&) = delete;
    InstallTransaction& operator=(const InstallTransaction&) = delete;

    // Makes the install folder and its missing parents.
    bool MakeRoot(std::string& error);
    // Makes the folder `below` the install folder, a path of plain names.
    bool MakeFolder(const std::filesystem::path& below, std::string& error);
    // Writes a copy of `source` aside for the file `below` the install folder.
    bool Stage(const std::filesystem::path& source, const std::filesystem::path& below, mode_t mode,
               std::string& error);
    // Renames every staged file into place.
    bool PutInPlace(std::string& error);
    // A file outside the install that a program of the installation replaced,
    // with what stood there kept at `kept` (empty: nothing stood there): undone
    // and kept like the files put in place.
    void Replaced(const std::filesystem::path& path, const std::filesystem::path& kept);
    // Undoes every step; a line for each thing put back or removed.
    std::vector<std::string> RollBack();
    // Keeps the new install; what was kept aside for a rollback goes.
    void Commit();

private:
    enum class Kind { MadeFolder, MovedAside, Staged, Placed };
    struct Step {
        Kind kind;
        std::filesystem::path path;   // the folder or file in the install
        std::filesystem::path aside;  // the new file staged, or what stood there kept
    };

    // A folder found in place: what a killed earlier run left aside in it goes.
    void Found(const std::filesystem::path& folder);

    std::filesystem::path root_;
    std::vector<Step> steps_;
};

}  // namespace MsiExec
