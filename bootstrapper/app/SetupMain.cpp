// SetupAXPRAXO: carries the control's installer package inside itself and
// runs our msiexec (beside it) on it. Its arguments are the installer's
// command line: "%s" stands for the package; without arguments it installs
// with "/i PACKAGE", and a verbose log goes to the private log folder in the
// temporary folder unless the arguments ask for a log (" /l").
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "bootstrapper/Bootstrapper.h"
#include "platform/ExecutablePath.h"

// The package, as built with the program.
extern "C" const uint8_t kelm_installer_db1_begin[];
extern "C" const uint8_t kelm_installer_db1_end[];
asm(".section .rodata\n"
    ".balign 16\n"
    ".globl kelm_installer_db1_begin\n"
    "kelm_installer_db1_begin:\n"
    ".incbin \"" KELM_INSTALLER_DB1
    "\"\n"
    ".globl kelm_installer_db1_end\n"
    "kelm_installer_db1_end:\n"
    ".previous\n");

namespace {

// The package's bytes; false when the program carries none.
bool LoadInstallerPackage(std::vector<uint8_t>& out) {
    out.clear();
    const uint8_t* begin = kelm_installer_db1_begin;
    const uint8_t* end = kelm_installer_db1_end;
    if (end <= begin) return false;
    out.assign(begin, end);
    return true;
}

std::filesystem::path TempFolder() {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp && *tmp == '/') return tmp;
    return "/tmp";
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<uint8_t> package;
    LoadInstallerPackage(package);  // an empty package fails in RunSetup, with its message
    Setup::SetupEnvironment environment;
    environment.tempFolder = TempFolder();
    try {
        environment.installerProgram = platform::ExecutableDir() / "msiexec";
    } catch (const std::exception&) {
        environment.installerProgram = "msiexec";
    }
    return Setup::RunSetup(package, std::vector<std::string>(argv + 1, argv + argc), environment,
                           Setup::RunInstallerProgram, std::cerr);
}
