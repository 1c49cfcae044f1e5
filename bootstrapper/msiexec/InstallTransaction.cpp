/*
 * Lists each change to the disk as a step once it has succeeded, so that the list read backwards
 * is the way back. MakeRoot comes first, then MakeFolder ahead of Stage for each file, and
 * PutInPlace once the last file is staged. A method that fails returns false and leaves the
 * earlier steps listed for RollBack, which the destructor also calls. Commit and RollBack both
 * empty the list, so whichever runs first settles the outcome.
 */
#include "bootstrapper/msiexec/InstallTransaction.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "platform/AsideFile.h"
#include "platform/Leftovers.h"

namespace MsiExec {

namespace fs = std::filesystem;

namespace {

std::string Why(const fs::path& path, const std::error_code& error) {
    return path.string() + ": " + error.message();
}

}  // namespace

// MakeFolder comes here again for later files in the same folder, after this run has staged into
// it, so the removal relies on RemoveLeftovers telling a live run's files from a dead one's.
void InstallTransaction::Found(const fs::path& folder) {
    platform::RemoveLeftovers(folder, platform::kAsidePrefix);
}

bool InstallTransaction::MakeRoot(std::string& error) {
    std::vector<fs::path> missing;
    std::error_code code;
    fs::path folder = root_;
    // Climbs to the nearest folder that exists, noting the missing ones from the deepest up: for
    // /opt/a/b with just /opt present, `missing` is /opt/a/b, /opt/a, and the reverse loop below
    // makes /opt/a first.
    while (!fs::exists(folder, code) && !code && folder.has_relative_path()) {
        missing.push_back(folder);
        folder = folder.parent_path();
    }
    if (missing.empty() && !fs::is_directory(root_, code)) {
        error = root_.string() + " is not a folder";
        return false;
    }
    if (missing.empty()) Found(root_);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0755) != 0) {
            error = "cannot create " + Why(*it, {errno, std::generic_category()});
            return false;
        }
        steps_.push_back({Kind::MadeFolder, *it, {}});
    }
    return true;
}

bool InstallTransaction::MakeFolder(const fs::path& below, std::string& error) {
    fs::path folder = root_;
    for (const fs::path& name : below) {
        folder /= name;
        struct stat info {};
        // lstat looks at the link itself; stat would report the folder it points to, and files
        // could then land outside the install.
        const bool exists = ::lstat(folder.c_str(), &info) == 0;
        if (!exists && errno != ENOENT) {
            error = "cannot look at " + Why(folder, {errno, std::generic_category()});
            return false;
        }
        if (exists && S_ISDIR(info.st_mode)) {
            Found(folder);
            continue;
        }
        if (exists && S_ISLNK(info.st_mode)) {
            std::error_code code;
            const fs::path aside = platform::MoveAside(folder, code);
            if (aside.empty()) {
                error = "cannot move the link aside: " + Why(folder, code);
                return false;
            }
            // Listed before the folder that takes the link's place, so the rollback removes that
            // folder first and finds the name free.
            steps_.push_back({Kind::MovedAside, folder, aside});
        } else if (exists) {
            error = folder.string() + " stands where a folder belongs";
            return false;
        }
        if (::mkdir(folder.c_str(), 0755) != 0) {
            error = "cannot create " + Why(folder, {errno, std::generic_category()});
            return false;
        }
        steps_.push_back({Kind::MadeFolder, folder, {}});
    }
    return true;
}

bool InstallTransaction::Stage(const fs::path& source, const fs::path& below, mode_t mode,
                               std::string& error) {
    const fs::path target = root_ / below;
    std::error_code code;
    const fs::path aside = platform::CopyAside(source, target, mode, code);
    if (aside.empty()) {
        error = "cannot write " + Why(target, code);
        return false;
    }
    steps_.push_back({Kind::Staged, target, aside});
    return true;
}

bool InstallTransaction::PutInPlace(std::string& error) {
    // Placed steps are appended while the loop runs, hence the count taken beforehand and the
    // index, which stays valid when the vector moves its storage. Staged A, Staged B becomes
    // Staged A, Staged B, Placed A, Placed B.
    const size_t staged = steps_.size();
    for (size_t i = 0; i < staged; ++i) {
        if (steps_[i].kind != Kind::Staged) continue;
        const fs::path target = steps_[i].path;
        std::error_code code;
        const fs::path kept = platform::KeepAside(target, code);
        if (!code) fs::rename(steps_[i].aside, target, code);
        if (code) {
            std::error_code ignored;
            if (!kept.empty()) fs::remove(kept, ignored);
            error = "cannot install " + Why(target, code);
            return false;
        }
        steps_.push_back({Kind::Placed, target, kept});
    }
    return true;
}

void InstallTransaction::Replaced(const fs::path& path, const fs::path& kept) {
    steps_.push_back({Kind::Placed, path, kept});
}

// A step that cannot be undone adds a line with the reason and the walk goes on, so one stuck file
// does not keep the others from being put back.
std::vector<std::string> InstallTransaction::RollBack() {
    std::vector<std::string> lines;
    for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
        std::error_code code;
        switch (step->kind) {
            case Kind::Placed:
                if (step->aside.empty()) {
                    fs::remove(step->path, code);
                    lines.push_back("Removed " + step->path.string());
                } else {
                    fs::rename(step->aside, step->path, code);
                    // A kept name of a file that was never replaced is a second
                    // link to it, which the rename leaves in place.
                    std::error_code ignored;
                    if (!code) fs::remove(step->aside, ignored);
                    lines.push_back("Restored " + step->path.string());
                }
                break;
            case Kind::Staged:
                fs::remove(step->aside, code);  // gone already once it was placed
                code.clear();
                break;
            case Kind::MadeFolder:
                // fs::remove takes a folder away only when it is empty. What this run placed in it
                // was undone earlier in the walk, so a folder that holds something else stays and
                // is reported.
                fs::remove(step->path, code);
                lines.push_back("Removed folder " + step->path.string());
                break;
            case Kind::MovedAside:
                fs::rename(step->aside, step->path, code);
                lines.push_back("Restored link " + step->path.string());
                break;
        }
        if (code) lines.push_back("Could not undo the change of " + Why(step->path, code));
    }
    steps_.clear();
    return lines;
}

// Belongs after PutInPlace: a Staged step's copy is not removed here, because placing has already
// renamed it away.
void InstallTransaction::Commit() {
    for (const Step& step : steps_) {
        std::error_code ignored;
        if ((step.kind == Kind::Placed || step.kind == Kind::MovedAside) && !step.aside.empty())
            fs::remove(step.aside, ignored);
    }
    steps_.clear();
}

}  // namespace MsiExec
