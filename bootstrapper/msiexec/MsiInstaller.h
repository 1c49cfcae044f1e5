// Our msiexec: installs a Windows Installer package per user. It unpacks the
// package with msiextract, copies the files of the install folder (the
// directory INSTALLDIR) into the user's install root or the folder the
// INSTALLDIR property names, registers the files of the self-registration
// table (loads each and calls its DllRegisterServer), runs the package's
// custom actions that start an installed program, and writes a log.
//
// Exit statuses (the 8-bit stand-ins of the installer's codes, which the log
// names): 0 success; 1 an invalid command line (1639); 2 a package that
// cannot be opened or whose tables do not make a layout (1619), before
// anything is installed; 3 a failure during the installation (1603), after
// which the files it installed are removed again. Every run that gets as far
// as its log ends it with the line of its status.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace MsiExec {

inline constexpr int kSuccess = 0;
inline constexpr int kInvalidCommandLine = 1;
inline constexpr int kPackageNotOpened = 2;
inline constexpr int kInstallFailure = 3;

// The installer code an exit status stands for.
int InstallerCodeOf(int exitStatus);

// $KELM_INSTALL_ROOT, else $XDG_DATA_HOME/kelm/programs, else ~/.local/share/kelm/programs.
std::filesystem::path DefaultInstallRoot();

// The whole program on these arguments; its exit status.
int RunMsiExec(const std::vector<std::string>& args);

}  // namespace MsiExec
