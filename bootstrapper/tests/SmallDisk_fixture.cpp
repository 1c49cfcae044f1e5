/*
 * Mounts a size-limited tmpfs through the system's mount program and detaches it in the
 * destructor. Without root, or when the mount fails, the folder exists but is an ordinary one,
 * which Mounted() tells.
 */
#include <unistd.h>

#include <fstream>
#include <vector>

#include "bootstrapper/tests/SmallDisk.h"
#include "platform/ChildProcess.h"

namespace fs = std::filesystem;

namespace {

bool Run(const fs::path& program, const std::vector<std::string>& args) {
    std::error_code error;
    auto child = platform::ChildProcess::Start(program, args, error);
    return child && child->Wait(std::chrono::seconds(30)) == 0;
}

}  // namespace

SmallDisk::SmallDisk(const fs::path& folder, const std::string& size) : folder_(folder) {
    fs::create_directories(folder);
    mounted_ = ::getuid() == 0 &&
               Run("/bin/mount", {"-t", "tmpfs", "-o", "size=" + size, "tmpfs", folder.string()});
}

SmallDisk::~SmallDisk() {
    if (mounted_) Run("/bin/umount", {"-l", folder_.string()});
}

void SmallDisk::Fill() const {
    std::ofstream filler(folder_ / "filler", std::ios::binary);
    const std::string block(1 << 16, '\0');
    // The stream turns false at the first failed write. Call this only when Mounted() is true, or
    // it fills the disk that holds the folder.
    while (filler.write(block.data(), block.size())) {
    }
}
