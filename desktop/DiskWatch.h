// Notices a USB disk being plugged in: a file system newly mounted under one
// of the media roots (where the desktop mounts removable disks), read from the
// process's mount table. Polled by the caller's timer.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace NvxUpdate {

struct mounted_disk {
    std::filesystem::path mountPoint;
    std::string fileSystem;  // the type, e.g. "vfat"
    // Which mount of which device: the table's mount id, the device's
    // number and its source ("36 8:17 /dev/sdb1"). Another disk mounted at
    // the same place differs here.
    std::string device;
    bool operator==(const mounted_disk&) const = default;
};

// The mounts of a mountinfo text whose mount point lies below one of `roots`.
std::vector<mounted_disk> ParseMountInfo(const std::string& text,
                                         const std::vector<std::filesystem::path>& roots);

class CDiskWatch {
public:
    enum class change { none, added, removed };

    CDiskWatch(std::filesystem::path mountInfo, std::vector<std::filesystem::path> roots);

    // Takes the disks mounted now as the ones already there.
    void Start();
    // Compares the disks mounted now with those last seen and takes them as
    // seen. A disk that is there now and was not before is `added` (even
    // when another went away at the same time); otherwise a disk that went
    // away is `removed`.
    change Poll(mounted_disk& disk);
    // Whether `disk` is mounted now; reads the table afresh, changes nothing.
    bool IsMounted(const mounted_disk& disk) const;

private:
    std::vector<mounted_disk> Current() const;

    std::filesystem::path mountInfo_;
    std::vector<std::filesystem::path> roots_;
    std::vector<mounted_disk> seen_;
};

// The media roots of a "|"-separated setting; "/media" and "/run/media" when empty.
std::vector<std::filesystem::path> MediaRoots(const std::wstring& setting);

}  // namespace NvxUpdate
