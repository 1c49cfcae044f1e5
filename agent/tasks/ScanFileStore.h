// Stores one scan in its session folder under the name the session gives it.
// The file is written under a temporary name (which the upload and the
// utility do not list) and takes its ".sgcsd" name only when complete; when
// that name is taken (two scans in one millisecond), "-2", "-3", ... go
// between the timestamp and the extension, where the scan-file reader still
// finds the timestamp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace Praxo {

// The path of the stored file; nothing when it could not be written.
std::optional<std::filesystem::path> StoreScanFile(const std::filesystem::path& folder,
                                                   const std::wstring& fileName,
                                                   std::span<const std::uint8_t> bytes);

}  // namespace Praxo
