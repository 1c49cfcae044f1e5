// Fuzzes the reader of the mount table the utility polls for a USB disk: the
// input is a mountinfo text. Whatever it holds, reading returns, and every
// disk it reports has a file system type and is mounted strictly below one of
// the media roots (its folder is where an update package is unpacked).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/DiskWatch.h"

namespace {

namespace fs = std::filesystem;

// The named elements of a path: a trailing slash adds none.
std::vector<fs::path> Elements(const fs::path& path) {
    std::vector<fs::path> elements;
    for (const fs::path& element : path)
        if (!element.empty() && element != ".") elements.push_back(element);
    return elements;
}

bool StrictlyBelow(const fs::path& inner, const fs::path& root) {
    const std::vector<fs::path> innerElements = Elements(inner);
    const std::vector<fs::path> rootElements = Elements(root);
    return innerElements.size() > rootElements.size() &&
           std::equal(rootElements.begin(), rootElements.end(), innerElements.begin()) &&
           std::find(innerElements.begin(), innerElements.end(), "..") == innerElements.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<fs::path> roots = NvxUpdate::MediaRoots(L"");
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const NvxUpdate::mounted_disk& disk : NvxUpdate::ParseMountInfo(text, roots)) {
        const bool below = std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) {
            return StrictlyBelow(disk.mountPoint, root);
        });
        if (!below || disk.fileSystem.empty()) std::abort();
    }
    return 0;
}
