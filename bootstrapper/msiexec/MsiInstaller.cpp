#include "bootstrapper/msiexec/MsiInstaller.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "bootstrapper/msiexec/MsiCommandLine.h"
#include "bootstrapper/msiexec/MsiPackage.h"
#include "bootstrapper/msiexec/MsiTables.h"
#include "platform/ChildProcess.h"
#include "platform/com/Com.h"
#include "platform/com/Module.h"

namespace MsiExec {

namespace fs = std::filesystem;

namespace {

// A custom action that runs a program installed with the product.
constexpr int kActionExeFromInstalledFile = 18;
constexpr int kActionTypeMask = 0x3F;
constexpr int kActionContinueOnFailure = 0x40;

class InstallLog {
public:
    explicit InstallLog(const std::string& path) {
        if (path.empty()) return;
        out_.open(path, std::ios::trunc);
        if (!out_) std::cerr << "msiexec: cannot write the log " << path << "\n";
    }
    void Line(const std::string& text) {
        if (out_) out_ << text << "\n" << std::flush;
    }
    void Failure(const std::string& text) {
        Line("Error: " + text);
        std::cerr << "msiexec: " << text << "\n";
    }

private:
    std::ofstream out_;
};

// A private folder for the unpacked package, removed with all it holds.
class ScratchFolder {
public:
    ScratchFolder() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/kelm-msi-XXXXXX";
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
    child->CloseStdin();
    while (auto line = child->ReadLine(platform::kInfinite)) output += *line + "\n";
    const auto status = child->Wait(platform::kInfinite);
    return status && *status == 0;
}

bool IsElf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    char magic[4] = {};
    in.read(magic, 4);
    return in.gcount() == 4 && magic[0] == 0x7F && magic[1] == 'E' && magic[2] == 'L' &&
           magic[3] == 'F';
}

std::vector<std::string> SplitBlanks(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

class Installation {
public:
    Installation(const MsiCommandLine& line, InstallLog& log) : line_(line), log_(log) {}

    int Run() {
        const fs::path package = line_.package;
        std::string error;
        auto files = ReadTable(package, "File");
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
        if (property != line_.properties.end() && !fs::path(property->second).is_absolute()) {
            log_.Failure("INSTALLDIR must be an absolute path");
            return kInvalidCommandLine;
        }
        target_ = property != line_.properties.end()
                      ? fs::path(property->second)
                      : DefaultInstallRoot() / layout->installDirName;
        log_.Line("Installing " + package.string() + " into " + target_.string());

        const bool done = InstallFiles(*layout) && Register(*layout) && RunActions(*layout);
        if (!done) RemoveInstalledFiles();
        return done ? kSuccess : kInstallFailure;
    }

private:
    bool InstallFiles(const PackageLayout& layout) {
        ScratchFolder scratch;
        std::string output;
        if (scratch.Path().empty() ||
            !RunQuietly("/usr/bin/msiextract", {"-C", scratch.Path().string(), line_.package},
                        output)) {
            log_.Failure("cannot unpack the package: " + output);
            return false;
        }
        for (const auto& [id, below] : layout.files) {
            const fs::path source = scratch.Path() / layout.extractedInstallDir / below;
            const fs::path destination = target_ / below;
            std::error_code error;
            fs::create_directories(destination.parent_path(), error);
            if (!error)
                fs::copy_file(source, destination, fs::copy_options::overwrite_existing, error);
            if (error) {
                log_.Failure("cannot install " + destination.string() + ": " + error.message());
                return false;
            }
            installed_.push_back(destination);
            ::chmod(destination.c_str(), IsElf(destination) ? 0755 : 0644);
            log_.Line("Installed " + destination.string());
        }
        return true;
    }

    bool Register(const PackageLayout& layout) {
        for (const std::string& id : layout.selfRegistered) {
            const auto file = layout.files.find(id);
            if (file == layout.files.end()) {
                log_.Failure("the self-registration table names an unknown file " + id);
                return false;
            }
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
        for (const PackageAction& action : layout.actions) {
            const auto file = layout.files.find(action.source);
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

    void RemoveInstalledFiles() {
        for (const fs::path& file : installed_) {
            std::error_code ignored;
            fs::remove(file, ignored);
            log_.Line("Removed " + file.string());
        }
    }

    const MsiCommandLine& line_;
    InstallLog& log_;
    fs::path target_;
    std::vector<fs::path> installed_;
};

}  // namespace

int InstallerCodeOf(int exitStatus) {
    switch (exitStatus) {
        case kSuccess:
            return 0;
        case kInvalidCommandLine:
            return 1639;
        case kPackageNotOpened:
            return 1619;
        default:
            return 1603;
    }
}

fs::path DefaultInstallRoot() {
    if (const char* root = std::getenv("KELM_INSTALL_ROOT"); root && *root) return root;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data)
        return fs::path(data) / "kelm" / "programs";
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "") / ".local" / "share" / "kelm" / "programs";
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
    InstallLog log(line->logPath);
    log.Line("=== Installation of " + line->package + " started ===");
    const int status = Installation(*line, log).Run();
    log.Line("Installation success or error status: " + std::to_string(InstallerCodeOf(status)) +
             ".");
    return status;
}

}  // namespace MsiExec
