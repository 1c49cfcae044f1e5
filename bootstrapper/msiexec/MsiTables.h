// The tables of a Windows Installer package, read through msitools' msiinfo
// (its export of a table: column names, column types, the table's name and
// keys, then one tab-separated row per line).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace MsiExec {

struct MsiTable {
    std::vector<std::string> columns;
    std::vector<std::map<std::string, std::string>> rows;  // column -> value
};

// Reads an exported table's text; nothing when it is not one.
std::optional<MsiTable> ParseExportedTable(const std::string& text);

// The table `name` of the package: empty when the package has no such table,
// nothing when the package cannot be read.
std::optional<MsiTable> ReadTable(const std::filesystem::path& package, const std::string& name);

// The long name of a "short|long" file or folder name.
std::string LongName(const std::string& name);

}  // namespace MsiExec
