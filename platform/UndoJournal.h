// Files that a program replaces for an installation outside the files the
// installer writes itself (a browser's manifest), recorded so that a failed
// installation can put them back. The installer names a journal in the
// environment of the programs it runs; such a program replaces a file with
// ReplaceFile, which, under a journal, keeps what stood there under a second
// name and records both names before the rename. The installer reads the
// records back: a rollback renames each kept file back (or removes the new
// one where nothing stood), a success drops the kept copies.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform {

inline constexpr const char* kUndoJournalVariable = "KELM_UNDO_JOURNAL";

struct Replacement {
    std::filesystem::path path;
    std::filesystem::path kept;  // empty when nothing stood at `path`
};

// Renames the new file `fresh` over `target`. When the environment names a
// journal, what stands at `target` is first kept aside and recorded, and
// what killed installations kept beside it is removed. False,
// with `error` set and `target` as it was, when it cannot.
bool ReplaceFile(const std::filesystem::path& fresh, const std::filesystem::path& target,
                 std::error_code& error);

// The whole records of `journal`, in the order they were made. A record cut
// short, or one whose kept name is not an aside name beside its file, is
// left out, so that reading never leads to renaming anything else.
std::vector<Replacement> ReadUndoJournal(const std::filesystem::path& journal);
// The same for the journal's bytes.
std::vector<Replacement> ParseUndoJournal(std::string_view bytes);

}  // namespace platform
