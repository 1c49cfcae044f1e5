// Stands in for the C library's mkdir in this test program, so that the
// folder code under test (and the standard library's) meets a folder made at
// exactly the wrong moment. Every other create goes through unchanged.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "foundation/tests/FolderRace.h"

namespace {

std::mutex gMutex;
std::string gArmed;

int MakeDirectory(const char* path, mode_t mode) {
    return static_cast<int>(::syscall(SYS_mkdirat, AT_FDCWD, path, mode));
}

bool TakeArmed(const char* path) {
    std::lock_guard lock(gMutex);
    if (gArmed.empty() || gArmed != path) return false;
    gArmed.clear();
    return true;
}

}  // namespace

namespace foundation_testing {

void MakeBeforeNextCreate(const std::filesystem::path& folder) {
    std::lock_guard lock(gMutex);
    gArmed = folder.string();
}

}  // namespace foundation_testing

extern "C" int mkdir(const char* path, mode_t mode) noexcept {
    if (TakeArmed(path)) MakeDirectory(path, mode);
    return MakeDirectory(path, mode);
}
