// Temporary files and folders named after the process that made them, so a
// later run can remove what a killed run left behind without touching the
// files of a run that is still going.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// Whether the process has ended; a zombie not yet collected by its parent has
// ended too: it never runs again.
bool HasProcessEnded(pid_t pid);

// "<prefix><pid>-XXXXXX": a pattern for mkstemp or mkdtemp that names this process.
std::string LeftoverPattern(std::string_view prefix);

// Removes, with all they hold, the entries of `folder` named
// "<prefix><pid>-..." that belong to this user and whose process has ended
// (a zombie not yet collected by its parent has ended too); how many went. A folder that cannot be
// read removes nothing.
std::size_t RemoveLeftovers(const std::filesystem::path& folder, std::string_view prefix);

}  // namespace platform
