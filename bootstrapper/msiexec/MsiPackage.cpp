#include "bootstrapper/msiexec/MsiPackage.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>

namespace MsiExec {

namespace fs = std::filesystem;

namespace {

using Row = std::map<std::string, std::string>;

// A folder chain with more steps than this loops.
constexpr int kMaxFolderSteps = 64;

// How msiextract names the standard folders it unpacks into.
const std::map<std::string, std::string>& UnpackedNames() {
    static const std::map<std::string, std::string> names = {
        {"ProgramFilesFolder", "Program Files"}, {"ProgramFiles64Folder", "Program Files"}};
    return names;
}

// A row's value; a row without the column (which HasColumns rules out for
// the tables read here) reads as empty rather than ending the program.
const std::string& Field(const Row& row, const char* column) {
    static const std::string none;
    const auto found = row.find(column);
    return found == row.end() ? none : found->second;
}

// Whether `table` has every column named. A table the package does not have
// passes unless it is `required`.
bool HasColumns(const MsiTable& table, const char* name, bool required,
                std::initializer_list<const char*> columns, std::string& error) {
    if (table.columns.empty()) {
        if (required) error = std::string("the package has no ") + name + " table";
        return !required;
    }
    for (const char* column : columns) {
        if (std::find(table.columns.begin(), table.columns.end(), column) == table.columns.end()) {
            error = std::string("the ") + name + " table has no column " + column;
            return false;
        }
    }
    return true;
}

// The names of the folders from `id` up its parent chain until `isEnd` holds,
// nearest first ("." names the parent folder itself and adds none); nothing
// when the chain breaks or runs too long, or a name on the way is not plain.
template <typename IsEnd, typename NameOf>
std::optional<std::vector<std::string>> NamesUpTheChain(const std::map<std::string, Row>& folders,
                                                        std::string id, IsEnd isEnd,
                                                        NameOf nameOf) {
    std::vector<std::string> names;
    for (int steps = 0; !isEnd(id); ++steps) {
        const auto found = folders.find(id);
        if (found == folders.end() || steps > kMaxFolderSteps) return std::nullopt;
        const std::string name = nameOf(id, found->second);
        if (name != ".") {
            if (!IsPlainName(name)) return std::nullopt;
            names.push_back(name);
        }
        id = Field(found->second, "Directory_Parent");
    }
    return names;
}

fs::path PathFromTop(const std::vector<std::string>& namesNearestFirst) {
    fs::path path;
    for (auto it = namesNearestFirst.rbegin(); it != namesNearestFirst.rend(); ++it) path /= *it;
    return path;
}

// The path from folder `top` down to folder `id`; nothing when `id` does not
// lie below `top` or a name on the way is not plain.
std::optional<fs::path> FolderBelow(const std::map<std::string, Row>& folders, std::string id,
                                    const std::string& top) {
    const auto names = NamesUpTheChain(
        folders, std::move(id), [&](const std::string& at) { return at == top; },
        [](const std::string&, const Row& row) { return LongName(Field(row, "DefaultDir")); });
    if (!names) return std::nullopt;
    return PathFromTop(*names);
}

// Where msiextract unpacks INSTALLDIR, relative to the unpacked root.
std::optional<fs::path> ExtractedInstallDir(const std::map<std::string, Row>& folders,
                                            const Row& installDir, const std::string& ownName) {
    auto names = NamesUpTheChain(
        folders, Field(installDir, "Directory_Parent"),
        [](const std::string& at) { return at.empty() || at == "TARGETDIR"; },
        [](const std::string& at, const Row& row) {
            const auto standard = UnpackedNames().find(at);
            return standard != UnpackedNames().end() ? standard->second
                                                     : LongName(Field(row, "DefaultDir"));
        });
    if (!names) return std::nullopt;
    names->insert(names->begin(), ownName);
    return PathFromTop(*names);
}

std::vector<PackageAction> SequencedActions(const PackageTables& tables) {
    std::map<std::string, const Row*> byName;
    for (const Row& row : tables.customAction.rows) byName[Field(row, "Action")] = &row;
    std::vector<std::pair<long, std::string>> order;
    for (const Row& row : tables.installExecuteSequence.rows) {
        if (byName.count(Field(row, "Action")))
            order.emplace_back(std::strtol(Field(row, "Sequence").c_str(), nullptr, 10),
                               Field(row, "Action"));
    }
    std::sort(order.begin(), order.end());
    std::vector<PackageAction> actions;
    for (const auto& [position, name] : order) {
        const Row& row = *byName.at(name);
        actions.push_back({name, std::strtol(Field(row, "Type").c_str(), nullptr, 10),
                           Field(row, "Source"), Field(row, "Target")});
    }
    return actions;
}

}  // namespace

bool IsPlainName(const std::string& name) {
    // A NUL would end the name where the system reads it, and leave what stands before.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

std::optional<PackageLayout> ReadPackageLayout(const PackageTables& tables, std::string& error) {
    if (!HasColumns(tables.file, "File", true, {"File", "Component_", "FileName"}, error) ||
        !HasColumns(tables.directory, "Directory", true,
                    {"Directory", "Directory_Parent", "DefaultDir"}, error) ||
        !HasColumns(tables.component, "Component", true, {"Component", "Directory_"}, error) ||
        !HasColumns(tables.selfReg, "SelfReg", false, {"File_"}, error) ||
        !HasColumns(tables.customAction, "CustomAction", false,
                    {"Action", "Type", "Source", "Target"}, error) ||
        !HasColumns(tables.installExecuteSequence, "InstallExecuteSequence", false,
                    {"Action", "Sequence"}, error)) {
        return std::nullopt;
    }

    std::map<std::string, Row> folders;
    for (const Row& row : tables.directory.rows) folders[Field(row, "Directory")] = row;
    const auto installDir = folders.find("INSTALLDIR");
    if (installDir == folders.end()) {
        error = "the package has no INSTALLDIR folder";
        return std::nullopt;
    }
    PackageLayout layout;
    layout.installDirName = LongName(Field(installDir->second, "DefaultDir"));
    if (!IsPlainName(layout.installDirName)) {
        error = "the install folder's name is not a plain name";
        return std::nullopt;
    }
    const auto extracted = ExtractedInstallDir(folders, installDir->second, layout.installDirName);
    if (!extracted) {
        error = "the install folder's parents are broken";
        return std::nullopt;
    }
    layout.extractedInstallDir = *extracted;

    std::map<std::string, std::string> folderOfComponent;
    for (const Row& row : tables.component.rows)
        folderOfComponent[Field(row, "Component")] = Field(row, "Directory_");
    for (const Row& row : tables.file.rows) {
        const auto component = folderOfComponent.find(Field(row, "Component_"));
        const auto below = component == folderOfComponent.end()
                               ? std::nullopt
                               : FolderBelow(folders, component->second, "INSTALLDIR");
        const std::string name = LongName(Field(row, "FileName"));
        if (!below || !IsPlainName(name)) {
            error = "file " + Field(row, "File") + " lies outside the install folder";
            return std::nullopt;
        }
        layout.files[Field(row, "File")] = *below / name;
    }

    for (const Row& row : tables.selfReg.rows) layout.selfRegistered.push_back(Field(row, "File_"));
    layout.actions = SequencedActions(tables);
    return layout;
}

}  // namespace MsiExec
