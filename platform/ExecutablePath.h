// Where the running program lives, so that it finds the programs and data
// shipped beside it.
#pragma once

#include <filesystem>

namespace platform {

// The running executable's full path; throws std::system_error when it cannot be read.
std::filesystem::path ExecutablePath();
// The folder that holds it.
std::filesystem::path ExecutableDir();

}  // namespace platform
