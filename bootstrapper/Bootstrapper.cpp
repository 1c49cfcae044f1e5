#include "bootstrapper/Bootstrapper.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "platform/ChildProcess.h"
#include "platform/RuntimeDir.h"
#include "platform/UniqueFd.h"

namespace Setup {

namespace fs = std::filesystem;

fs::path InstallLogPath(const fs::path& tempFolder, std::time_t now) {
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y.%m.%d_%H-%M", &local);
    return tempFolder / kLogFolderName / (std::string("install_") + stamp + ".log");
}

std::vector<std::string> BuildInstallerArguments(const std::vector<std::string>& callerArgs,
                                                 const std::string& packagePath,
                                                 const fs::path& logPath) {
    std::vector<std::string> args;
    std::string joined;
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
        joined += (joined.empty() ? "" : " ") + arg;
    }
    if (callerArgs.empty()) args = {"/i", packagePath};
    if (joined.find(" /l") == std::string::npos) {
        args.push_back("/lvx*");
        args.push_back(logPath.string());
    }
    return args;
}

namespace {

// The temporary package, removed when it goes.
class TemporaryPackage {
public:
    explicit TemporaryPackage(const fs::path& folder) {
        std::string pattern = (folder / (std::string(kTempPrefix) + "XXXXXX")).string();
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
    // Writes all bytes and closes the file; false when either fails.
    bool Write(std::span<const uint8_t> bytes) {
        if (fd_.get() < 0) return false;
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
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

}  // namespace

int RunSetup(std::span<const uint8_t> package, const std::vector<std::string>& callerArgs,
             const SetupEnvironment& environment, const InstallerRunner& runner,
             std::ostream& errors) {
    if (package.empty()) return Fail(errors, "the program carries no installer package");
    const fs::path logPath = InstallLogPath(environment.tempFolder, environment.now());
    try {
        // A fixed name in a shared folder: made private and checked, never followed as a link.
        platform::EnsurePrivateDir(logPath.parent_path());
    } catch (const std::exception& error) {
        return Fail(errors, std::string("no private log folder: ") + error.what());
    }
    TemporaryPackage temporary(environment.tempFolder);
    if (!temporary.Write(package))
        return Fail(errors, "cannot write the package into " + environment.tempFolder.string());
    const std::optional<int> code =
        runner(environment.installerProgram,
               BuildInstallerArguments(callerArgs, temporary.Path().string(), logPath));
    if (!code) return Fail(errors, "cannot start " + environment.installerProgram.string());
    if (*code != 0)
        errors << "The installer ended with code " << *code << "; see " << logPath.string() << "\n";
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
