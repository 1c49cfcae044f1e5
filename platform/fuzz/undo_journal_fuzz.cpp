// Fuzzes the reader of an installation's undo journal: whatever the bytes,
// a record read back names a file by a plain absolute path and keeps it, if
// at all, under an aside name in the same folder, so a rollback that follows
// the journal renames nothing else.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/AsideFile.h"
#include "platform/UndoJournal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto records =
        platform::ParseUndoJournal(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const platform::Replacement& record : records) {
        if (!record.path.is_absolute() || record.path != record.path.lexically_normal())
            std::abort();
        if (!record.kept.empty() &&
            (record.kept.parent_path() != record.path.parent_path() ||
             !record.kept.filename().string().starts_with(platform::kAsidePrefix)))
            std::abort();
    }
    return 0;
}
