#include "bootstrapper/Bootstrapper.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/ChildProcess.h"
#include "platform/Leftovers.h"
#include "platform/UniqueFd.h"

namespace Setup {

namespace fs = std::filesystem;

fs::path InstallLogPath(const fs::path& logFolder, std::time_t now) {
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y.%m.%d_%H-%M", &local);
    return logFolder / (std::string("install_") + stamp + ".log");
}

namespace {

// Whether `arg` is an option of the installer that starts with `letter`, as
// the installer reads it: "/" or "-", then the letter in either case.
bool IsOption(const std::string& arg, char letter) {
    return arg.size() >= 2 && (arg[0] == '/' || arg[0] == '-') &&
           std::tolower(static_cast<unsigned char>(arg[1])) == letter;
}

bool HasLogOption(const std::vector<std::string>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (IsOption(args[i], 'l')) return true;
        if (IsOption(args[i], 'i') || IsOption(args[i], 'p')) ++i;  // the package's path
    }
    return false;
}

}  // namespace

std::vector<std::string> BuildInstallerArguments(const std::vector<std::string>& callerArgs,
                                                 const std::string& packagePath,
                                                 const fs::path& logPath) {
    std::vector<std::string> args;
    for (const std::string& arg : callerArgs) {
        std::string replaced;
        for (size_t at = 0; at < arg.size();) {
            if (arg.compare(at, 2, "%s") == 0) {
                replaced += packagePath;
                at += 2;
            } else {
                replaced += arg[at++];
            }
        }
        args.push_back(replaced);
    }
    if (callerArgs.empty()) args = {"/i", packagePath};
    if (!HasLogOption(callerArgs)) {
        args.push_back("/lvx*");
        args.push_back(logPath.string());
    }
    return args;
}

namespace {

// The temporary package, removed when it goes. Its name carries this
// process's id, so a later run removes it should this one be killed.
class TemporaryPackage {
public:
    explicit TemporaryPackage(const fs::path& folder) {
        platform::RemoveLeftovers(folder, kTempPrefix);
        std::string pattern = (folder / platform::LeftoverPattern(kTempPrefix)).string();
        fd_ = platform::UniqueFd(::mkostemp(pattern.data(), O_CLOEXEC));
        if (fd_.get() >= 0) path_ = pattern;
    }
    ~TemporaryPackage() {
        fd_ = platform::UniqueFd();
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TemporaryPackage(const TemporaryPackage&) = delete;
    TemporaryPackage& operator=(const TemporaryPackage&) = delete;

    const fs::path& Path() const { return path_; }
    // Writes all bytes and closes the file; false (with errno) when either fails.
    bool Write(std::span<const uint8_t> bytes) {
        if (fd_.get() < 0) return false;
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            done += static_cast<size_t>(n);
        }
        return ::close(fd_.release()) == 0;
    }

private:
    platform::UniqueFd fd_;
    fs::path path_;
};

int Fail(std::ostream& errors, const std::string& why) {
    errors << kFailureTitle << ": " << kFailureText << " (" << why << ")\n";
    return kFailureExitCode;
}

// A new folder for this run's logs, mode 0700: no other account can read
// it, and none can block it by making a folder of that name first.
fs::path MakeLogFolder(const fs::path& tempFolder) {
    std::string pattern = (tempFolder / (std::string(kLogFolderName) + "XXXXXX")).string();
    return ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
}

}  // namespace

int RunSetup(std::span<const uint8_t> package, const std::vector<std::string>& callerArgs,
             const SetupEnvironment& environment, const InstallerRunner& runner,
             std::ostream& errors) {
    if (package.empty()) return Fail(errors, "the program carries no installer package");
    TemporaryPackage temporary(environment.tempFolder);
    if (!temporary.Write(package))
        return Fail(errors, "cannot write the package into " + environment.tempFolder.string() +
                                ": " + std::strerror(errno));
    fs::path logPath;  // stays empty when the caller names a log of their own
    if (!HasLogOption(callerArgs)) {
        const fs::path logFolder = MakeLogFolder(environment.tempFolder);
        if (logFolder.empty())
            return Fail(errors, "cannot make a log folder in " + environment.tempFolder.string() +
                                    ": " + std::strerror(errno));
        logPath = InstallLogPath(logFolder, environment.now());
    }
    const std::optional<int> code =
        runner(environment.installerProgram,
               BuildInstallerArguments(callerArgs, temporary.Path().string(), logPath));
    if (!code) return Fail(errors, "cannot start " + environment.installerProgram.string());
    if (*code != 0) {
        errors << "The installer ended with code " << *code;
        if (!logPath.empty()) errors << "; see " << logPath.string();
        errors << "\n";
    }
    return *code;
}

std::optional<int> RunInstallerProgram(const fs::path& program,
                                       const std::vector<std::string>& args) {
    std::error_code error;
    auto child = platform::ChildProcess::Start(program, args, error);
    if (!child) return std::nullopt;
    child->CloseStdin();
    while (child->ReadLine(platform::kInfinite)) {
    }
    return child->Wait(platform::kInfinite);
}

}  // namespace Setup
