// Builds ZIP archives for tests with minizip, hostile ones included: any
// entry name, and entries whose recorded size or checksum lie.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace NvxUpdate::testing {

struct test_zip_entry {
    std::string name;
    std::string data = {};
    // When set, the entry is stored as is and these values are recorded
    // instead of the true ones.
    std::optional<std::uint64_t> recordedSize = std::nullopt;
    std::optional<std::uint32_t> recordedCrc = std::nullopt;
};

// Writes the archive at `path`.
void WriteTestZip(const std::filesystem::path& path, const std::vector<test_zip_entry>& entries);

// The archive's bytes, made in a temporary file beside nothing.
std::string MakeTestZip(const std::vector<test_zip_entry>& entries);

}  // namespace NvxUpdate::testing
