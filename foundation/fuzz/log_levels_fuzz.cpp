// Fuzzes the log-level settings file: the input is the file, read through the
// settings keeper as a program reads it at start-up and on every change, then
// asked about levels inside and beyond its fast table.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/SettingsKeeper.h"
#include "platform/testing/TestSandbox.h"

namespace {

using platform::testing::TestSandbox;

// The settings file lives in memory: rewriting a file on disk for every input
// would make the disk, not the reader, what is measured.
int SettingsFile() {
    static const TestSandbox sandbox("log-levels-fuzz", TestSandbox::UserFolders::Inside);
    static const int fd = memfd_create("gfsettings.xml", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = SettingsFile();
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
        std::abort();
    }
    const std::string file = "/proc/self/fd/" + std::to_string(fd);
    ZR480::Greyfin::SelectModuleLevels(reinterpret_cast<const char*>(data),
                                       static_cast<uint32_t>(size), "Agent");
    ZR480::Greyfin::CSettingsKeeper keeper(true);
    keeper.Load(file);
    for (uint32_t level : {0u, 1u, 99u, 100u, 223u, 511u, 512u, 513u, 100000u, 0x7FFFFFFFu,
                           0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
        keeper.IsLevelEnabled(level);
    }
    return 0;
}
