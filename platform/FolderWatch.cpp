// Folder change notifications on inotify.
#include "platform/FolderWatch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// IN_MOVED_TO stands in this mask and the next one, because a file moved in counts as a write and
// a folder moved in as a folder change; IN_ISDIR tells them apart in Read.
constexpr uint32_t kFileWriteEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO;
constexpr uint32_t kFolderNameEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// The kernel sends IN_IGNORED and IN_UNMOUNT unasked, so the constructor's mask leaves them out.
constexpr uint32_t kWatchGoneEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

}  // namespace

FolderWatch::FolderWatch(const std::filesystem::path& folder) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return;
    const uint32_t mask =
        kFileWriteEvents | kFolderNameEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    if (::inotify_add_watch(fd_, folder.c_str(), mask) < 0) {
        ::close(fd_);
        // With -1 here IsOpen is false, Read reports failed, and the destructor does not close the
        // descriptor again.
        fd_ = -1;
    }
}

FolderWatch::~FolderWatch() {
    if (fd_ >= 0) ::close(fd_);
}

Waitable FolderWatch::Ready() const { return Waitable(fd_, POLLIN); }

FolderWatch::Changes FolderWatch::Read() {
    Changes changes;
    if (fd_ < 0) {
        changes.failed = true;
        return changes;
    }
    alignas(inotify_event) char buffer[16 * 1024];
    // Reads until EAGAIN, since events left in the queue would keep the descriptor readable.
    for (;;) {
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return changes;
        if (n <= 0) {
            changes.failed = true;
            return changes;
        }
        for (ssize_t offset = 0; offset < n;) {
            inotify_event event;
            std::memcpy(&event, buffer + offset, sizeof event);
            // A name of event.len bytes follows the fixed part: with 16 fixed bytes and a len of
            // 16, the next event starts 32 bytes on.
            offset += static_cast<ssize_t>(sizeof event + event.len);
            if (event.mask & IN_Q_OVERFLOW) {
                changes.filesWritten = true;  // something was lost: treat it as a write
            } else if (event.mask & kWatchGoneEvents) {
                changes.foldersChanged = true;
            } else if (event.mask & IN_ISDIR) {
                if (event.mask & kFolderNameEvents) changes.foldersChanged = true;
            } else if (event.mask & kFileWriteEvents) {
                changes.filesWritten = true;
            }
        }
    }
}

}  // namespace platform
