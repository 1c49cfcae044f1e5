/*
 * Runs msiinfo as a child process to export one table of a package and turns the text into rows
 * keyed by column name. ReadTable collects the output and hands it to ParseExportedTable, which
 * splits each line at its tabs and refuses text whose field counts disagree. When the export
 * fails, a second msiinfo call that lists the tables decides whether the result is an empty table
 * or nothing.
 */
#include "bootstrapper/msiexec/MsiTables.h"

#include <sstream>

#include "platform/ChildProcess.h"

namespace MsiExec {

namespace {

std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        // Without a further tab, tab - start is a huge unsigned count, which substr cuts to the
        // rest of the line; an empty line thus gives one empty field.
        fields.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

}  // namespace

std::optional<MsiTable> ParseExportedTable(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    // The three header lines must be there, but rows need not be: a table with columns and no rows
    // is valid.
    if (lines.size() < 3) return std::nullopt;
    MsiTable table;
    table.columns = SplitTabs(lines[0]);
    if (SplitTabs(lines[1]).size() != table.columns.size()) return std::nullopt;
    for (size_t i = 3; i < lines.size(); ++i) {
        if (lines[i].empty()) continue;
        const std::vector<std::string> fields = SplitTabs(lines[i]);
        if (fields.size() != table.columns.size()) return std::nullopt;
        std::map<std::string, std::string> row;
        for (size_t c = 0; c < fields.size(); ++c) row[table.columns[c]] = fields[c];
        table.rows.push_back(std::move(row));
    }
    return table;
}

std::optional<MsiTable> ReadTable(const std::filesystem::path& package, const std::string& name) {
    std::error_code error;
    auto child = platform::ChildProcess::Start("/usr/bin/msiinfo",
                                               {"export", package.string(), name}, error);
    if (!child) return std::nullopt;
    child->CloseStdin();
    std::string text;
    while (auto line = child->ReadLine(platform::kInfinite)) text += *line + "\n";
    const std::optional<int> status = child->Wait(platform::kInfinite);
    if (!status || *status != 0) {
        // A table the package does not have is no failure; an unreadable package is.
        auto tables =
            platform::ChildProcess::Start("/usr/bin/msiinfo", {"tables", package.string()}, error);
        if (!tables) return std::nullopt;
        tables->CloseStdin();
        bool readable = false;
        while (auto line = tables->ReadLine(platform::kInfinite)) readable = true;
        const auto listed = tables->Wait(platform::kInfinite);
        if (!readable || !listed || *listed != 0) return std::nullopt;
        // Having no columns marks the table as absent, unlike a present table without rows.
        return MsiTable{};
    }
    return ParseExportedTable(text);
}

std::string LongName(const std::string& name) {
    const size_t bar = name.find('|');
    return bar == std::string::npos ? name : name.substr(bar + 1);
}

}  // namespace MsiExec
