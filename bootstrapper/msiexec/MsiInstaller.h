// Our msiexec: installs a Windows Installer package per user. It unpacks the
// package with msiextract, copies the files of the install folder (the
// directory INSTALLDIR) into the user's install root or the folder the
// INSTALLDIR property names, registers the files of the self-registration
// table (loads each and calls its DllRegisterServer), runs the package's
// custom actions that start an installed program, and writes a log.
//
// One installation runs at a time per account (a lock in the runtime
// folder). Files are written aside and renamed into place, links in the
// install folder are replaced and never written through, and a failed run
// puts back what it found: the earlier files and the earlier registration.
// The install root must be an absolute path.
//
// Exit statuses (the 8-bit stand-ins of the installer's codes, which the log
// names): 0 success; 1 an invalid command line (1639); 2 a package that
// cannot be opened or whose tables do not make a layout (1619), before
// anything is installed; 3 a failure during the installation (1603), after
// which the system is as it was before; 4 another installation of this
// account is in progress (1618), nothing done; 5 the log cannot be written
// (1622), after which the system is as it was before. Every run that gets as
// far as its log ends it with the line of its status; a run refused by the
// lock adds its lines to the log without emptying it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace MsiExec {

inline constexpr int kSuccess = 0;
inline constexpr int kInvalidCommandLine = 1;
inline constexpr int kPackageNotOpened = 2;
inline constexpr int kInstallFailure = 3;
inline constexpr int kAnotherInstallInProgress = 4;
inline constexpr int kLogFailure = 5;

// The installer code an exit status stands for.
int InstallerCodeOf(int exitStatus);

// $KELM_INSTALL_ROOT, else $XDG_DATA_HOME/kelm/programs, else
// $HOME/.local/share/kelm/programs. Nothing, with the reason in `error`, when
// the variable that counts is not an absolute path: a relative one would
// install into whatever folder the program happens to run in.
std::optional<std::filesystem::path> DefaultInstallRoot(std::string& error);

// The whole program on these arguments; its exit status.
int RunMsiExec(const std::vector<std::string>& args);

}  // namespace MsiExec
