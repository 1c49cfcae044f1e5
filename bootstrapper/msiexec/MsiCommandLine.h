// The command line of our msiexec: "/i PACKAGE" (or "/package PACKAGE"), a
// log option "/l" with its letters (e.g. "/lvx*") followed by the log's path,
// the quiet options ("/q", "/qn", ...; there is no interface anyway) and
// properties "NAME=VALUE" (INSTALLDIR chooses the install folder). Options
// are matched without regard to case, as the original does.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace MsiExec {

struct MsiCommandLine {
    std::string package;
    std::string logPath;  // empty: no log
    std::map<std::string, std::string> properties;
};

// The command line, or nothing with `error` set.
std::optional<MsiCommandLine> ParseMsiCommandLine(const std::vector<std::string>& args,
                                                  std::string& error);

}  // namespace MsiExec
