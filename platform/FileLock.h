// An exclusive advisory lock on a file, taken without waiting and held for
// the owner's life. It stands in for a named global mutex: a second program
// (or a second task) asking for the same file learns at once that it is held,
// and the lock goes with the holder, however the holder ends.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/UniqueFd.h"

namespace platform {

class FileLock {
public:
    // Creates `path` (mode 0600) when missing and locks it. Nothing when
    // another open file description holds the lock, or the file cannot be
    // opened. The descriptor is close-on-exec, so started programs never
    // inherit the lock.
    static std::optional<FileLock> TryAcquire(const std::filesystem::path& path);

    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;

private:
    explicit FileLock(int fd) : fd_(fd) {}
    UniqueFd fd_;
};

// The lock that keeps one instance of a program per user: "NAME.lock" in the
// runtime folder.
std::optional<FileLock> TryLockSingleInstance(std::string_view name);

}  // namespace platform
