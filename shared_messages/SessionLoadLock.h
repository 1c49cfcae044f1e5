// The mark of a scan session that is still being read out of its device.
// The loading task holds an exclusive lock on "load.lock" inside the session
// folder for as long as it writes there; the upload skips a folder whose lock
// it cannot take, and deletes a folder only while holding that lock. The file
// itself stays (removing a lock file others may be opening would race); a
// folder that holds nothing but its session file and this lock is empty.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/FileLock.h"

namespace Zuv::Service {

inline constexpr const char* kSessionLoadLockFile = "load.lock";

inline std::optional<platform::FileLock> TryLockScanSession(
    const std::filesystem::path& sessionFolder) {
    return platform::FileLock::TryAcquire(sessionFolder / kSessionLoadLockFile);
}

}  // namespace Zuv::Service
