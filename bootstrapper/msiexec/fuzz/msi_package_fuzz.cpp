// Fuzzes msiexec's reading of a package's tables as it installs: the input is
// the exported texts of the File, Directory, Component, SelfReg, CustomAction
// and InstallExecuteSequence tables in that order, separated by form feeds (a
// missing or empty text is a table the package lacks). Whatever the tables
// say, reading returns, and every file of a layout it accepts lands below the
// install folder, as does the folder msiextract unpacks it from.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "bootstrapper/msiexec/MsiPackage.h"
#include "bootstrapper/msiexec/MsiTables.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> SplitAtFormFeeds(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t feed = text.find('\f', start);
        parts.push_back(text.substr(start, feed - start));
        if (feed == std::string::npos) return parts;
        start = feed + 1;
    }
}

// Every step of a relative path is a plain name.
bool StaysBelow(const fs::path& path) {
    if (path.empty() || path.is_absolute()) return false;
    for (const fs::path& step : path) {
        if (!MsiExec::IsPlainName(step.string())) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> texts =
        SplitAtFormFeeds(std::string(reinterpret_cast<const char*>(data), size));
    MsiExec::PackageTables tables;
    MsiExec::MsiTable* const order[] = {&tables.file,         &tables.directory,
                                        &tables.component,    &tables.selfReg,
                                        &tables.customAction, &tables.installExecuteSequence};
    for (size_t i = 0; i < std::size(order) && i < texts.size(); ++i) {
        if (texts[i].empty()) continue;
        auto table = MsiExec::ParseExportedTable(texts[i]);
        if (!table) return 0;  // msiexec refuses such a package before reading its layout
        *order[i] = std::move(*table);
    }
    std::string error;
    const auto layout = MsiExec::ReadPackageLayout(tables, error);
    if (!layout) {
        if (error.empty()) std::abort();
        return 0;
    }
    if (!MsiExec::IsPlainName(layout->installDirName) || !StaysBelow(layout->extractedInstallDir))
        std::abort();
    const fs::path root = "/install/root";
    for (const auto& [id, below] : layout->files) {
        const fs::path placed = (root / below).lexically_normal().lexically_relative(root);
        if (!StaysBelow(below) || placed.empty() || *placed.begin() == "..") std::abort();
    }
    return 0;
}
