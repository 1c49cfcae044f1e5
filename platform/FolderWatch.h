// Change notifications for one folder (not its sub-folders): files written in
// it, and folders created, deleted or renamed in it. The descriptor is meant
// for WaitAny, so that a watch can always be ended by a stop event.
#pragma once

#include <filesystem>

#include "platform/Event.h"

namespace platform {

class FolderWatch {
public:
    // Starts watching; IsOpen() is false when the folder cannot be watched.
    explicit FolderWatch(const std::filesystem::path& folder);
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    // For WaitAny: signalled when changes are waiting.
    Waitable Ready() const;

    struct Changes {
        bool filesWritten = false;  // a file was written, or moved into the folder
        // A folder inside was created, deleted or renamed, or the watched
        // folder itself went away: the watch is over either way.
        bool foldersChanged = false;
        bool failed = false;  // the notifications could not be read
    };
    // Takes every change waiting now, without blocking.
    Changes Read();

private:
    int fd_ = -1;
};

}  // namespace platform
