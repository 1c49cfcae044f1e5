/*
 * Reads the arguments once from left to right into a struct, the install and log options taking
 * their value from the argument after them, and stops with a message at the first that does not
 * fit.
 */
#include "bootstrapper/msiexec/MsiCommandLine.h"

#include <algorithm>
#include <cctype>

namespace MsiExec {

namespace {

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool IsOption(const std::string& arg) {
    return arg.size() >= 2 && (arg[0] == '/' || arg[0] == '-');
}

}  // namespace

std::optional<MsiCommandLine> ParseMsiCommandLine(const std::vector<std::string>& args,
                                                  std::string& error) {
    MsiCommandLine line;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Stays empty for anything that is not an option, which the property branch below relies
        // on; "/LVX*" becomes "lvx*".
        const std::string option = IsOption(arg) ? Lower(arg.substr(1)) : "";
        const bool hasValue = i + 1 < args.size();
        if (option == "i" || option == "package") {
            if (!hasValue || !line.package.empty()) {
                error = "the install option names one package";
                return std::nullopt;
            }
            // Stepping over the value keeps a path such as /tmp/a.msi from being read as an option
            // on the next round.
            line.package = args[++i];
        } else if (!option.empty() && option[0] == 'l') {
            if (!hasValue) {
                error = "the log option names no file";
                return std::nullopt;
            }
            line.logPath = args[++i];
        } else if (!option.empty() && option[0] == 'q') {
            // quiet: there is no interface to quieten
        } else if (option.empty() && arg.find('=') != std::string::npos && arg[0] != '=') {
            // The first '=' divides, so A=b=c sets A to "b=c"; a name given twice keeps the later
            // value.
            const size_t equals = arg.find('=');
            line.properties[arg.substr(0, equals)] = arg.substr(equals + 1);
        } else {
            error = "unknown option " + arg;
            return std::nullopt;
        }
    }
    if (line.package.empty()) {
        error = "no package to install (/i PACKAGE)";
        return std::nullopt;
    }
    return line;
}

}  // namespace MsiExec
