// Fuzzes the reading of the port namespace: the input is the folder's
// entries, made in a runtime folder of its own. Entries are separated by NUL
// bytes; each is a file name, a new line and what the entry holds: a file's
// text when the name ends in ".hwid" or the text begins with "=", else a
// link's target. A later entry of a name replaces the earlier one: a file is
// never written through a link, whose target the input chose. Whatever
// stands there, the list of ports holds only canonical port names, in the
// order of their numbers, each once, with the target its link names and a
// hardware id of one short line.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/NewFile.h"
#include "platform/PortNamespace.h"
#include "platform/RuntimeDir.h"
#include "platform/testing/TestSandbox.h"

namespace {

namespace fs = std::filesystem;

void MakeEntry(const fs::path& dir, std::string_view entry) {
    const size_t end = entry.find('\n');
    const std::string name(entry.substr(0, end));
    const std::string_view text =
        end == std::string_view::npos ? std::string_view() : entry.substr(end + 1);
    if (name.empty() || name == "." || name == ".." || name.size() > 255 ||
        name.find('/') != std::string::npos)
        return;
    const fs::path path = dir / name;
    // A later entry of a name replaces the earlier one, never writes through
    // it: a link the input made may point anywhere.
    std::error_code ignored;
    fs::remove(path, ignored);
    if (name.ends_with(".hwid") || text.starts_with("=")) {
        const auto written = platform::WriteNewFile(
            path, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
        if (written != platform::NewFileResult::Done ||
            fs::symlink_status(path, ignored).type() != fs::file_type::regular)
            std::abort();
    } else {
        ::symlink(std::string(text).c_str(), path.c_str());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const platform::testing::TestSandbox sandbox(
        "port-namespace-fuzz", platform::testing::TestSandbox::UserFolders::Inside);
    const fs::path dir = platform::PortsDir();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    platform::EnsurePrivateDir(dir);
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (size_t start = 0; start <= input.size();) {
        const size_t end = std::min(input.find('\0', start), input.size());
        MakeEntry(dir, input.substr(start, end - start));
        start = end + 1;
    }

    unsigned last = 0;
    for (const platform::PortEntry& port : platform::ListPorts()) {
        const auto canonical = platform::NormalizePortName(port.name);
        if (!canonical || *canonical != port.name) std::abort();
        const unsigned number = static_cast<unsigned>(std::stoul(port.name.substr(3)));
        if (number <= last) std::abort();
        last = number;
        if (platform::ResolvePort(port.name) != port.target) std::abort();
        if (port.hardwareId.find_first_of("\r\n") != std::string::npos ||
            port.hardwareId.size() > 512)
            std::abort();
    }
    return 0;
}
