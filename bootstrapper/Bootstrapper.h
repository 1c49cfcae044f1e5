// SetupAXPRAXO's work as a function of the package's bytes, the caller's
// arguments and the program that runs the installer: the package goes to a
// new private temporary file, the installer runs on it with a verbose log in
// a log folder made afresh for the run and closed to other accounts, unless
// the caller asked for a log of its own, and the temporary package is
// deleted on every path. Temporary packages that killed runs left behind are
// removed by the next run.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace Setup {

inline constexpr const char* kTempPrefix = "~inst_ax_praxo_";
// The start of the name of each run's log folder; the rest makes it unique.
inline constexpr const char* kLogFolderName = "@@@_AX_PRAXO_Temp_@@@";
// What the program shows when it cannot run the installer.
inline constexpr const char* kFailureTitle = "Failed to run installer";
inline constexpr const char* kFailureText = "AXPRAXO Installer";
inline constexpr int kFailureExitCode = -1;

// Runs the installer with an argument vector (never through a shell) and
// waits for it; its exit code, or nothing when it could not be started.
using InstallerRunner = std::function<std::optional<int>(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args)>;

struct SetupEnvironment {
    std::filesystem::path tempFolder;        // where the package and the log folder go
    std::filesystem::path installerProgram;  // our msiexec
    std::function<std::time_t()> now = [] { return std::time(nullptr); };
};

// The log file for a run at `now` (local time): the run's log folder,
// "install_", the time as "%Y.%m.%d_%H-%M" and ".log".
std::filesystem::path InstallLogPath(const std::filesystem::path& logFolder, std::time_t now);

// The installer's arguments: the caller's, each "%s" in them replaced by the
// package's path, or "/i" and the package when the caller gave none; then
// "/lvx*" and `logPath` unless the caller gave a log option of their own
// ("/l" or "-l" with its letters, in any case and at any place).
std::vector<std::string> BuildInstallerArguments(const std::vector<std::string>& callerArgs,
                                                 const std::string& packagePath,
                                                 const std::filesystem::path& logPath);

// The whole run; the program's exit code: the installer's own, or -1 (with
// the failure on `errors`) when the package is empty, cannot be written, the
// log folder cannot be made, or the installer cannot be started.
int RunSetup(std::span<const uint8_t> package, const std::vector<std::string>& callerArgs,
             const SetupEnvironment& environment, const InstallerRunner& runner,
             std::ostream& errors);

// The runner of the real program: started with inherited error output, its
// output read to its end, then waited for without a time limit.
std::optional<int> RunInstallerProgram(const std::filesystem::path& program,
                                       const std::vector<std::string>& args);

}  // namespace Setup
