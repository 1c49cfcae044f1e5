/*
 * Installs one package as its command line asks and gives back a status. RunMsiExec parses the
 * arguments, takes the lock that admits one installation at a time, opens the log and hands over
 * to Installation. Its Run reads the package's tables, then puts the files in place, registers
 * libraries and runs custom actions, in that order because the last two use the installed files. A
 * failure in these stages is rolled back inside Run. A success stays revocable until the closing
 * log line has reached the disk, and Commit then drops the files kept for a rollback.
 */
#include "bootstrapper/msiexec/MsiInstaller.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "bootstrapper/msiexec/InstallTransaction.h"
#include "bootstrapper/msiexec/MsiCommandLine.h"
#include "bootstrapper/msiexec/MsiPackage.h"
#include "bootstrapper/msiexec/MsiTables.h"
#include "bootstrapper/msiexec/RegistrySnapshot.h"
#include "platform/ChildProcess.h"
#include "platform/FileLock.h"
#include "platform/Leftovers.h"
#include "platform/UndoJournal.h"
#include "platform/UniqueFd.h"
#include "platform/com/Com.h"
#include "platform/com/Module.h"

namespace MsiExec {

namespace fs = std::filesystem;

namespace {

// A custom action that runs a program installed with the product.
constexpr int kActionExeFromInstalledFile = 18;
// The low six bits of an action's type give its kind and the next bit is a flag: type 82 is 18 +
// 64, so 82 & 0x3F is 18 and the run goes on if the action fails.
constexpr int kActionTypeMask = 0x3F;
constexpr int kActionContinueOnFailure = 0x40;

// The run's log. A line that cannot be written whole makes the run fail:
// the caller must not take an empty log for a good one.
class InstallLog {
public:
    enum class Mode { Fresh, Append };

    // Without a path no file is opened and `broken_` stays false, so a run that asked for no log
    // never fails because of one.
    InstallLog(const std::string& path, Mode mode) : path_(path) {
        if (path.empty()) return;
        const int how = mode == Mode::Fresh ? O_TRUNC : O_APPEND;
        fd_ = platform::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | how, 0644));
        if (fd_.get() < 0) Broken();
    }
    void Line(const std::string& text) {
        if (fd_.get() < 0) return;
        const std::string line = text + "\n";
        // write may take a part of the line or be interrupted by a signal, so the rest is offered
        // again until it is all out.
        for (size_t done = 0; done < line.size();) {
            const ssize_t n = ::write(fd_.get(), line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return Broken();
            done += static_cast<size_t>(n);
        }
    }
    void Failure(const std::string& text) {
        Line("Error: " + text);
        std::cerr << "msiexec: " << text << "\n";
    }
    // Whether every line so far reached the disk.
    bool Kept() {
        // fsync answers EINVAL for things that cannot be synced, such as a pipe or a terminal; no
        // line is lost by that, so it does not count as a failure.
        if (fd_.get() >= 0 && ::fsync(fd_.get()) != 0 && errno != EINVAL) Broken();
        return !broken_;
    }

private:
    void Broken() {
        // The message comes before the descriptor is dropped, as closing it could change errno.
        // Without a descriptor later lines return at once, so the message appears once.
        if (!broken_)
            std::cerr << "msiexec: cannot write the log " << path_ << ": " << std::strerror(errno)
                      << "\n";
        broken_ = true;
        fd_ = platform::UniqueFd();
    }

    std::string path_;
    platform::UniqueFd fd_;
    bool broken_ = false;
};

// A private folder for the unpacked package and the run's undo journal,
// removed with all it holds.
// Named after this process, so the next run removes it should this one be killed.
class ScratchFolder {
public:
    static constexpr const char* kPrefix = "kelm-msi-";

    ScratchFolder() {
        const char* tmp = std::getenv("TMPDIR");
        const fs::path folder = tmp && *tmp == '/' ? tmp : "/tmp";
        platform::RemoveLeftovers(folder, kPrefix);
        std::string pattern = (folder / platform::LeftoverPattern(kPrefix)).string();
        // mkdtemp writes the unique name into the string's own buffer and makes the folder with
        // access for its owner alone. If it fails, `path_` stays empty, and InstallFiles refuses
        // to go on.
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

bool RunQuietly(const fs::path& program, const std::vector<std::string>& args,
                std::string& output) {
    std::error_code error;
    auto child = platform::ChildProcess::Start(program, args, error);
    if (!child) {
        output = "cannot start " + program.string() + ": " + error.message();
        return false;
    }
    // With its input closed, a program that asks a question gets end of file instead of waiting
    // for an answer. Its output is read to the end before the wait, or it could block on a full
    // pipe and never exit.
    child->CloseStdin();
    while (auto line = child->ReadLine(platform::kInfinite)) output += *line + "\n";
    const auto status = child->Wait(platform::kInfinite);
    return status && *status == 0;
}

// A missing, unreadable or shorter file leaves gcount below four and counts as not ELF.
bool IsElf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    char magic[4] = {};
    in.read(magic, 4);
    return in.gcount() == 4 && magic[0] == 0x7F && magic[1] == 'E' && magic[2] == 'L' &&
           magic[3] == 'F';
}

// Quotes have no meaning here: -r "a b" gives the three words -r, "a and b".
std::vector<std::string> SplitBlanks(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

class Installation {
public:
    Installation(const MsiCommandLine& line, InstallLog& log) : line_(line), log_(log) {}

    // Everything but the final word: a failed run has already put back what
    // it found; a successful one waits for Commit or RollBack.
    int Run() {
        const fs::path package = line_.package;
        std::string error;
        auto files = ReadTable(package, "File");
        // A package without files is treated as one that cannot be opened, while the tables read
        // below may be empty.
        if (!files || files->rows.empty()) {
            log_.Failure("cannot open the package " + package.string());
            return kPackageNotOpened;
        }
        PackageTables tables;
        tables.file = std::move(*files);
        for (auto [name, table] : {std::pair{"Directory", &tables.directory},
                                   {"Component", &tables.component},
                                   {"SelfReg", &tables.selfReg},
                                   {"CustomAction", &tables.customAction},
                                   {"InstallExecuteSequence", &tables.installExecuteSequence}}) {
            auto read = ReadTable(package, name);
            if (!read) {
                log_.Failure("cannot read the package's tables");
                return kPackageNotOpened;
            }
            *table = std::move(*read);
        }
        const auto layout = ReadPackageLayout(tables, error);
        if (!layout) {
            log_.Failure("the package is unreadable: " + error);
            return kPackageNotOpened;
        }
        const auto property = line_.properties.find("INSTALLDIR");
        if (property != line_.properties.end()) {
            target_ = property->second;
            if (!target_.is_absolute()) {
                log_.Failure("INSTALLDIR must be an absolute path");
                return kInvalidCommandLine;
            }
        } else {
            const auto root = DefaultInstallRoot(error);
            if (!root) {
                log_.Failure("no install root: " + error);
                return kInstallFailure;
            }
            // The default root gets the package's own folder name added, while INSTALLDIR is taken
            // as it stands. Both are absolute by now, since DefaultInstallRoot refuses a relative
            // root.
            target_ = *root / layout->installDirName;
        }
        log_.Line("Installing " + package.string() + " into " + target_.string());

        // Nothing in the install folder has been touched before this point, which is why the
        // returns above need no rollback.
        files_.emplace(target_);
        // The programs the run starts record here what they replace outside
        // the install, so that a rollback also puts those files back.
        if (!scratch_.Path().empty())
            ::setenv(platform::kUndoJournalVariable, Journal().c_str(), 1);
        // The first stage that fails keeps the later ones from starting. A finished install whose
        // log did not reach the disk is undone as well.
        const bool done = InstallFiles(*layout) && Register(*layout) && RunActions(*layout);
        if (done && log_.Kept()) return kSuccess;
        RollBack();
        return done ? kLogFailure : kInstallFailure;
    }

    void Commit() {
        if (files_) files_->Commit();
    }

    // Puts back the registration, then the files, as the run found them.
    void RollBack() {
        // A run that failed before Register has no snapshots and so no registration to put back.
        // The reset below keeps a second call from restoring again.
        if (registryBefore_ && registryAfter_ && !registryBefore_->Restore(*registryAfter_))
            log_.Failure("cannot put the earlier registration back");
        registryBefore_.reset();
        if (files_) {
            for (const std::string& line : files_->RollBack()) log_.Line(line);
        }
    }

private:
    fs::path Journal() const { return scratch_.Path() / "undo"; }

    bool InstallFiles(const PackageLayout& layout) {
        const fs::path unpacked = scratch_.Path() / "package";
        std::string output;
        std::error_code made;
        if (scratch_.Path().empty() || !fs::create_directory(unpacked, made) ||
            !RunQuietly("/usr/bin/msiextract", {"-C", unpacked.string(), line_.package}, output)) {
            log_.Failure("cannot unpack the package: " + output);
            return false;
        }
        std::string error;
        bool staged = files_->MakeRoot(error);
        for (auto file = layout.files.begin(); staged && file != layout.files.end(); ++file) {
            // With an extracted folder D, the file bin/a is read from package/D/bin/a in the
            // scratch folder and goes to bin/a in the install folder.
            const fs::path source = unpacked / layout.extractedInstallDir / file->second;
            staged = files_->MakeFolder(file->second.parent_path(), error) &&
                     files_->Stage(source, file->second, IsElf(source) ? 0755 : 0644, error);
        }
        // Files are replaced only after the last one has been staged, so a full disk or a file
        // absent from the package shows up while the earlier install is still whole.
        if (!staged || !files_->PutInPlace(error)) {
            log_.Failure(error);
            return false;
        }
        for (const auto& [id, below] : layout.files)
            log_.Line("Installed " + (target_ / below).string());
        return true;
    }

    bool Register(const PackageLayout& layout) {
        registryBefore_ = RegistrySnapshot::Take(kRegistrationHive);
        const bool done = RegisterEach(layout);
        // Taken after a failure too: when the third library fails, the first two have already
        // registered, and the rollback needs a picture that includes their entries.
        registryAfter_ = RegistrySnapshot::Take(kRegistrationHive);
        return done;
    }

    bool RegisterEach(const PackageLayout& layout) {
        for (const std::string& id : layout.selfRegistered) {
            const auto file = layout.files.find(id);
            if (file == layout.files.end()) {
                log_.Failure("the self-registration table names an unknown file " + id);
                return false;
            }
            // Loaded from its final place, not from the scratch folder, which is gone after the
            // run.
            const fs::path library = target_ / file->second;
            std::string error;
            void* module = com::LoadModule(library, error);
            auto entry = module ? reinterpret_cast<com::DllRegisterServerFn>(
                                      com::ModuleSymbol(module, "DllRegisterServer"))
                                : nullptr;
            if (!entry) {
                log_.Failure("cannot register " + library.string() + ": " +
                             (module ? "no DllRegisterServer" : error));
                return false;
            }
            const com::HRESULT hr = entry();
            // FAILED holds for negative codes, so a success code other than zero passes. The text
            // for a failure, such as 0x80004005, takes ten characters and the terminator, which
            // fits the buffer.
            if (com::FAILED(hr)) {
                char code[16];
                std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
                log_.Failure("the registration of " + library.string() + " failed with " + code);
                return false;
            }
            log_.Line("Registered " + library.string());
        }
        return true;
    }

    bool RunActions(const PackageLayout& layout) {
        const bool ran = RunEachAction(layout);
        // The journal is read whether or not the actions succeeded, because a program may replace
        // files and then fail. Handing the entries to `files_` lets one Commit or RollBack settle
        // them with the install's own files.
        for (const platform::Replacement& replaced : platform::ReadUndoJournal(Journal()))
            files_->Replaced(replaced.path, replaced.kept);
        return ran;
    }

    bool RunEachAction(const PackageLayout& layout) {
        for (const PackageAction& action : layout.actions) {
            const auto file = layout.files.find(action.source);
            // An action of another kind, or one naming an unknown file, ends the run even with the
            // continue flag set; the flag forgives just a program that could not be started or
            // ended with a nonzero status.
            if ((action.type & kActionTypeMask) != kActionExeFromInstalledFile ||
                file == layout.files.end()) {
                log_.Failure("custom action " + action.name +
                             " is of a kind this installer does not run");
                return false;
            }
            std::string output;
            const bool ran =
                RunQuietly(target_ / file->second, SplitBlanks(action.arguments), output);
            log_.Line("Action " + action.name + (ran ? " succeeded" : " failed") +
                      (output.empty() ? "" : ": " + output));
            if (!ran && !(action.type & kActionContinueOnFailure)) {
                log_.Failure("custom action " + action.name + " failed");
                return false;
            }
        }
        return true;
    }

    // Self-registration writes the classes hive.
    static constexpr platform::Hive kRegistrationHive = platform::Hive::ClassesRoot;

    const MsiCommandLine& line_;
    InstallLog& log_;
    fs::path target_;
    ScratchFolder scratch_;
    std::optional<InstallTransaction> files_;
    std::optional<RegistrySnapshot> registryBefore_;
    std::optional<RegistrySnapshot> registryAfter_;
};

}  // namespace

// These Windows Installer codes go into messages and the log, while RunMsiExec returns the status
// itself. A Linux exit status keeps eight bits, in which 1603 would arrive as 67.
int InstallerCodeOf(int exitStatus) {
    switch (exitStatus) {
        case kSuccess:
            return 0;
        case kInvalidCommandLine:
            return 1639;
        case kPackageNotOpened:
            return 1619;
        case kAnotherInstallInProgress:
            return 1618;
        case kLogFailure:
            return 1622;
        default:
            return 1603;
    }
}

// `variable` is reassigned inside each getenv call, so the message names the variable that was
// used. An empty value in the first two counts as unset, but a relative one is an error and does
// not fall through to the next. With HOME unset the path starts at .local, is relative and is
// refused.
std::optional<fs::path> DefaultInstallRoot(std::string& error) {
    fs::path root;
    const char* variable = "KELM_INSTALL_ROOT";
    if (const char* given = std::getenv(variable); given && *given) {
        root = given;
    } else if (const char* data = std::getenv(variable = "XDG_DATA_HOME"); data && *data) {
        root = fs::path(data) / "kelm" / "programs";
    } else {
        const char* home = std::getenv(variable = "HOME");
        root = fs::path(home ? home : "") / ".local" / "share" / "kelm" / "programs";
    }
    if (root.is_absolute()) return root;
    error = std::string(variable) + " is not set to an absolute path";
    return std::nullopt;
}

int RunMsiExec(const std::vector<std::string>& args) {
    std::string error;
    const auto line = ParseMsiCommandLine(args, error);
    if (!line) {
        std::cerr << "msiexec: " << error << " (installer code "
                  << InstallerCodeOf(kInvalidCommandLine) << ")\n"
                  << "usage: msiexec /i PACKAGE [/l*vx LOG] [/qn] [INSTALLDIR=FOLDER]\n";
        return kInvalidCommandLine;
    }
    // Declared ahead of the log and the installation and so destroyed after them: the scratch
    // folder is removed while the lock is still held.
    std::optional<platform::FileLock> lock;
    try {
        // An empty result means another run holds the lock; an exception means the lock could not
        // be tried at all.
        lock = platform::TryLockSingleInstance("msiexec");
    } catch (const std::exception& failure) {
        std::cerr << "msiexec: no runtime folder for the installation lock: " << failure.what()
                  << "\n";
        return kInstallFailure;
    }
    // A refused run never empties the log: it may be the running one's.
    InstallLog log(line->logPath, lock ? InstallLog::Mode::Fresh : InstallLog::Mode::Append);
    log.Line("=== Installation of " + line->package + " started ===");
    int status = kAnotherInstallInProgress;
    std::optional<Installation> installation;
    if (!lock) {
        log.Failure("another installation is in progress");
    } else if (!log.Kept()) {
        // A log that cannot be written stops the run here, before the package is read or any file
        // changed.
        status = kLogFailure;
    } else {
        status = installation.emplace(*line, log).Run();
    }
    log.Line("Installation success or error status: " + std::to_string(InstallerCodeOf(status)) +
             ".");
    // Run checked the log before the status line was written, so it is checked again with that
    // line included, while the install can still be undone.
    if (status == kSuccess && !log.Kept()) {
        installation->RollBack();
        status = kLogFailure;
    }
    // Harmless after a failure: RollBack has emptied the list of steps, and a run that ended
    // before the target was known has no transaction at all.
    if (installation) installation->Commit();
    return status;
}

}  // namespace MsiExec
