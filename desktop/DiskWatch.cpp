// The mount table reader and the comparison of two looks at it.
#include "desktop/DiskWatch.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "foundation/TextUtils.h"

namespace NvxUpdate {
namespace {

namespace fs = std::filesystem;

// Mount points escape blanks, tabs, new lines and backslashes as "\ooo".
std::string UnescapeMountField(const std::string& field) {
    std::string result;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // All three digits must lie inside the field: for "\040" at i = 0, index 3 must exist, and
        // 0 + 3 < 4 holds. Anything shorter or not octal is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size() &&
            std::all_of(field.begin() + static_cast<long>(i) + 1,
                        field.begin() + static_cast<long>(i) + 4,
                        [](char c) { return c >= '0' && c <= '7'; })) {
            // "\040" gives 32, a blank. Three octal digits can reach 511, so the mask keeps the
            // low eight bits.
            result += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8) & 0xFF);
            i += 3;
        } else {
            result += field[i];
        }
    }
    return result;
}

// Compared as paths, not element by element: "/media/" (a trailing empty
// element) is the root itself, and a root set as "/media/" still holds "/media/x".
bool IsBelow(const fs::path& inner, const fs::path& root) {
    // Below "/media", "/media/usb" gives "usb" and passes, "/media" itself gives "." and "/mnt"
    // gives "../mnt", which both fail.
    const fs::path relative = inner.lexically_relative(root);
    return !relative.empty() && relative != "." && *relative.begin() != "..";
}

}  // namespace

// "36 25 8:17 / /media/A\040B rw - vfat /dev/sdb1 rw" becomes mount point "/media/A B", type
// "vfat" and device "36 8:17 /dev/sdb1". Lines that do not fit this shape are skipped, and the
// table's order is kept.
std::vector<mounted_disk> ParseMountInfo(const std::string& text,
                                         const std::vector<fs::path>& roots) {
    std::vector<mounted_disk> disks;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> parts{std::istream_iterator<std::string>(fields),
                                       std::istream_iterator<std::string>()};
        // id parent major:minor root mount-point options [optional...] - type source ...
        const auto separator = std::find(parts.begin(), parts.end(), "-");
        // The number of optional fields varies, so the type and source are found from the "-",
        // which comes after at least six fields.
        if (parts.size() < 5 || separator == parts.end() || separator - parts.begin() < 6 ||
            separator + 1 == parts.end())
            continue;
        // Unescaping comes after the split at blanks; done earlier, a blank in the mount point
        // would cut it in two.
        const fs::path mountPoint = fs::path(UnescapeMountField(parts[4])).lexically_normal();
        if (std::none_of(roots.begin(), roots.end(),
                         [&](const fs::path& root) { return IsBelow(mountPoint, root); }))
            continue;
        const std::string source = separator + 2 < parts.end() ? *(separator + 2) : std::string();
        disks.push_back({mountPoint, *(separator + 1), parts[0] + " " + parts[2] + " " + source});
    }
    return disks;
}

CDiskWatch::CDiskWatch(fs::path mountInfo, std::vector<fs::path> roots)
    : mountInfo_(std::move(mountInfo)), roots_(std::move(roots)) {}

// A table that cannot be opened reads as empty text and so gives no disks.
std::vector<mounted_disk> CDiskWatch::Current() const {
    std::ifstream in(mountInfo_);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return ParseMountInfo(text, roots_);
}

// Without this first look, seen_ is empty and Poll would report a disk that was already mounted as
// added.
void CDiskWatch::Start() { seen_ = Current(); }

// One call reports at most one change, the first in table order, and leaves `disk` untouched when
// there is none.
CDiskWatch::change CDiskWatch::Poll(mounted_disk& disk) {
    std::vector<mounted_disk> now = Current();
    auto missingFrom = [](const std::vector<mounted_disk>& from,
                          const std::vector<mounted_disk>& in) -> const mounted_disk* {
        // Whole records are compared, so a disk remounted at the same place under a new mount id
        // counts as a new one.
        for (const mounted_disk& candidate : from)
            if (std::find(in.begin(), in.end(), candidate) == in.end()) return &candidate;
        return nullptr;
    };
    change result = change::none;
    if (const mounted_disk* added = missingFrom(now, seen_)) {
        disk = *added;
        result = change::added;
    } else if (const mounted_disk* removed = missingFrom(seen_, now)) {
        disk = *removed;
        result = change::removed;
    }
    // `added` and `removed` point into the two lists, so the disk has to be copied out before this
    // move.
    seen_ = std::move(now);
    return result;
}

bool CDiskWatch::IsMounted(const mounted_disk& disk) const {
    const std::vector<mounted_disk> now = Current();
    return std::find(now.begin(), now.end(), disk) != now.end();
}

std::vector<fs::path> MediaRoots(const std::wstring& setting) {
    std::vector<fs::path> roots;
    std::size_t start = 0;
    // With "/media||/mnt" the parts start at 0, 7 and 8; the empty one at 7 is skipped, and start
    // = 13 then passes the size, 12, and ends the loop.
    while (start <= setting.size()) {
        std::size_t end = setting.find(L'|', start);
        if (end == std::wstring::npos) end = setting.size();
        if (end > start)
            roots.emplace_back(ZR480::Utilities::ToUtf8(setting.substr(start, end - start)));
        start = end + 1;
    }
    // A setting of separators alone, such as "|", also ends up here.
    if (roots.empty()) roots = {"/media", "/run/media"};
    return roots;
}

}  // namespace NvxUpdate
