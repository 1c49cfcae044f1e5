// msiexec: our stand-in for the Windows Installer program (see MsiInstaller.h).
#include <string>
#include <vector>

#include "bootstrapper/msiexec/MsiInstaller.h"

int main(int argc, char** argv) {
    return MsiExec::RunMsiExec(std::vector<std::string>(argv + 1, argv + argc));
}
