/*
 * Finds the running program through the kernel's /proc/self/exe link, not the working directory.
 */
#include "platform/ExecutablePath.h"

#include <system_error>

namespace platform {

std::filesystem::path ExecutablePath() { return std::filesystem::read_symlink("/proc/self/exe"); }

std::filesystem::path ExecutableDir() { return ExecutablePath().parent_path(); }

}  // namespace platform
