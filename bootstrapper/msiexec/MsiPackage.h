// What our msiexec takes from a package's tables, read with every check
// before anything is installed: where each file of the install folder lies
// below it and where msiextract unpacks that folder, the files to register,
// and the custom actions in the order of their sequence. A table or column
// the reader needs that is missing, a folder chain that loops or names an
// unknown folder, and a file or folder name that would leave its folder make
// the package unreadable.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bootstrapper/msiexec/MsiTables.h"

namespace MsiExec {

// The tables msiexec reads; a table the package does not have has no columns.
struct PackageTables {
    MsiTable file;
    MsiTable directory;
    MsiTable component;
    MsiTable selfReg;
    MsiTable customAction;
    MsiTable installExecuteSequence;
};

struct PackageAction {
    std::string name;
    long type = 0;
    std::string source;     // for the kind we run, the file id of the program
    std::string arguments;  // the action's target: the program's arguments
};

struct PackageLayout {
    std::filesystem::path extractedInstallDir;  // relative to the unpacked root
    std::string installDirName;                 // the folder's own name
    // File id -> path below INSTALLDIR; every step a plain name.
    std::map<std::string, std::filesystem::path> files;
    std::vector<std::string> selfRegistered;  // file ids, in table order
    std::vector<PackageAction> actions;       // the sequenced ones, in sequence order
};

// A folder or file name from a package that stays in the folder it is put in.
bool IsPlainName(const std::string& name);

// The layout; nothing, with the reason in `error`, when the tables do not make one.
std::optional<PackageLayout> ReadPackageLayout(const PackageTables& tables, std::string& error);

}  // namespace MsiExec
