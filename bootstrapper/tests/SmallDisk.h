// A small file system of its own at a folder (a tmpfs of the given size),
// where this account may mount one; unmounted when it goes.
#pragma once

#include <filesystem>
#include <string>

class SmallDisk {
public:
    SmallDisk(const std::filesystem::path& folder, const std::string& size);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool Mounted() const { return mounted_; }
    // Fills the disk to its last byte.
    void Fill() const;

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
};
