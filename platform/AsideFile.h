// Putting files in place without ever writing into what is there: a new file
// is written whole beside its final name and then renamed over it, so that a
// program running from the old file, or with it mapped, keeps the old one; a
// link at the name is replaced, never followed; and what stood there can be
// kept under a second name until the new file is known to be good.
//
// Every name made here starts with kAsidePrefix and carries this process's
// id (see Leftovers.h), so a later run can remove what a killed one left.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <system_error>

namespace platform {

inline constexpr const char* kAsidePrefix = ".kelm-";

// Copies `source` into a new file beside `target` with `mode`, flushed to
// disk; the new file's path. Empty, with `error` set and nothing left, when
// the copy cannot be made whole (the error names the cause, e.g. a full disk).
std::filesystem::path CopyAside(const std::filesystem::path& source,
                                const std::filesystem::path& target, mode_t mode,
                                std::error_code& error);

// The same with the new file's bytes given.
std::filesystem::path WriteAside(const std::filesystem::path& target, std::string_view bytes,
                                 mode_t mode, std::error_code& error);

// Gives what stands at `path` (a file or a link, never followed) a second
// name beside it and returns that name; `path` itself stays as it is. Empty
// when nothing stands there; empty with `error` set when it is a folder or
// cannot be linked.
std::filesystem::path KeepAside(const std::filesystem::path& path, std::error_code& error);

// Renames what stands at `path` to a new name beside it and returns that
// name; empty with `error` set when it cannot.
std::filesystem::path MoveAside(const std::filesystem::path& path, std::error_code& error);

}  // namespace platform
