// A full disk for tests: a small tmpfs of its own mounted on a folder while
// the object lives, filled up on request. Mounting needs root (or the
// capability); where it is refused, Mounted() is false and the test skips.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace platform::testing {

class FullDisk {
public:
    explicit FullDisk(std::filesystem::path folder, size_t bytes = 64 * 1024)
        : folder_(std::move(folder)) {
        std::filesystem::create_directories(folder_);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~FullDisk() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    bool Mounted() const { return mounted_; }
    const std::filesystem::path& Folder() const { return folder_; }

    // Takes every byte that is still free, with a file of its own.
    void Fill() {
        const int fd =
            ::open((folder_ / ".filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return;
        static const char block[4096] = {};
        while (::write(fd, block, sizeof block) > 0) {
        }
        while (::write(fd, block, 1) > 0) {
        }
        ::close(fd);
    }
    // Gives the space back.
    void Free() { std::filesystem::remove(folder_ / ".filler"); }

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
};

}  // namespace platform::testing
