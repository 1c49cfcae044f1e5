// Starting a program that lives on by itself: it runs in a session of its own,
// is not our child (so nobody has to reap it, however soon it ends) and
// inherits none of our descriptors beyond the standard three.
#pragma once

#include <filesystem>
#include <system_error>

namespace platform {

// Starts `program` without arguments, detached as above. False with `error`
// set when it cannot be started (missing, not executable).
bool StartDetached(const std::filesystem::path& program, std::error_code& error);

}  // namespace platform
