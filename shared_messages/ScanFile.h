// One stored banknote scan: the bytes a device delivered, read back from its
// ".sgcsd" file in a session folder, with the moment of the scan taken from
// the file's name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/LocalTime.h"

namespace Zuv::Service {

// The largest scan file read, in bytes: the registry value "MaxScanFileBytes"
// of the agent's key (decimal text), else 16 MiB.
std::uint64_t ScanFileSizeLimit();

struct scan_data {
    platform::SystemTime timestamp;  // all 0 until read
    std::vector<unsigned char> content;
    bool valid = false;

    scan_data() = default;
    // Reads the whole file and the time in its name ("..._yyyyMMddHHmmssfff.sgcsd").
    // Not valid when the file cannot be read, is larger than maxBytes (logged)
    // or its name holds fewer than 17 characters between its last "_" and ".sgcsd".
    explicit scan_data(const std::filesystem::path& file,
                       std::uint64_t maxBytes = ScanFileSizeLimit());
};

}  // namespace Zuv::Service
