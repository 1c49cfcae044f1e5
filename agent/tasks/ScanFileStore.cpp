/*
 * Writes the bytes under an unfinished name, then renames without replacing, so two writers cannot
 * overwrite each other's scan. Each pass of the loop tries one numbered name; a failed write or
 * rename ends it at once, a taken name moves it on.
 */
#include "agent/tasks/ScanFileStore.h"

#include "foundation/TextUtils.h"
#include "platform/NewFile.h"
#include "shared_messages/SessionData.h"

namespace Praxo {

namespace {

// More scans than this in one millisecond is not a collision but a fault.
constexpr int kMaxNameTries = 1000;

}  // namespace

std::optional<std::filesystem::path> StoreScanFile(const std::filesystem::path& folder,
                                                   const std::wstring& fileName,
                                                   std::span<const std::uint8_t> bytes) {
    std::string stem = ZR480::Utilities::ToUtf8(fileName);
    const std::string extension = Zuv::Service::kScanFileExtension;
    // The number goes before the extension, so the extension is cut off here and put back on each
    // try: "a.sgcsd" gives the stem "a", then "a.sgcsd", "a-2.sgcsd" and so on.
    if (stem.size() >= extension.size() &&
        stem.compare(stem.size() - extension.size(), extension.size(), extension) == 0) {
        stem.resize(stem.size() - extension.size());
    }
    std::error_code ignored;
    for (int n = 1; n <= kMaxNameTries; ++n) {
        const std::string name = n == 1 ? stem : stem + "-" + std::to_string(n);
        const std::filesystem::path final = folder / (name + extension);
        const std::filesystem::path part =
            folder / (name + extension + Zuv::Service::kUnfinishedFileSuffix);
        // Saves writing the bytes for a name already in use; the rename below still decides, as
        // the name may be taken in between.
        if (std::filesystem::exists(final, ignored)) continue;
        switch (platform::WriteNewFile(part, bytes)) {
            case platform::NewFileResult::NameTaken:
                // This part file was there before, so it is not removed, unlike our own after a
                // rename that did not succeed.
                continue;
            case platform::NewFileResult::Failed:
                return std::nullopt;
            case platform::NewFileResult::Done:
                break;
        }
        switch (platform::RenameNoReplace(part, final)) {
            case platform::NewFileResult::Done:
                return final;
            case platform::NewFileResult::NameTaken:
                std::filesystem::remove(part, ignored);
                continue;
            case platform::NewFileResult::Failed:
                std::filesystem::remove(part, ignored);
                return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace Praxo
