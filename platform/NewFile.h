// Files that must never replace one already there: a new file is created
// exclusively (never through a link planted in its place) and written whole,
// and a finished file takes its final name only when that name is still free.
// Two writers that pick the same name therefore never merge into one file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace platform {

enum class NewFileResult { Done, NameTaken, Failed };

// Creates `path` (mode 0600), writes `bytes` and closes it. NameTaken when
// something already has that name; on Failed no file is left behind.
NewFileResult WriteNewFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Replaces the file `path` with one holding `bytes`, or leaves it as it was:
// the bytes go to "<path>.part" first (one left by a writer that was killed
// is replaced), are flushed to the disk, and only then take the name, which
// is flushed too, so that a power cut leaves the old file or the new one
// whole. False when anything failed; no ".part" file is left then (and when
// only the last flush failed, the new file is in place but may not last).
bool ReplaceFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Flushes the entries of `folder` to the disk, so that a file renamed or
// created in it keeps that name across a power cut; false when it cannot.
bool SyncFolder(const std::filesystem::path& folder);

// Gives the file `from` the name `to` unless `to` exists (NameTaken, `from`
// stays). Both must lie in the same file system.
NewFileResult RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace platform
