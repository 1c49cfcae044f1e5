// Stands in for the C library's fsync in the test program (the program's own
// definition is the one every call reaches), notes each folder flushed and
// passes the call on to the kernel.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/FolderHandle.h"
#include "platform/tests/FolderSyncs.h"

namespace platform::testing {
namespace {

std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<file_identity>& FlushedFolders() {
    static std::vector<file_identity> flushed;
    return flushed;
}

}  // namespace

FolderSyncs::FolderSyncs() {
    std::lock_guard<std::mutex> guard(Mutex());
    FlushedFolders().clear();
}

bool FolderSyncs::Flushed(const std::filesystem::path& folder) const {
    const std::optional<file_identity> identity = IdentityOf(folder, true);
    std::lock_guard<std::mutex> guard(Mutex());
    const auto& flushed = FlushedFolders();
    return identity && std::find(flushed.begin(), flushed.end(), *identity) != flushed.end();
}

}  // namespace platform::testing

extern "C" int fsync(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        std::lock_guard<std::mutex> guard(platform::testing::Mutex());
        platform::testing::FlushedFolders().push_back({st.st_dev, st.st_ino});
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}
