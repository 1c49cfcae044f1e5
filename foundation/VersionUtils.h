// File versions. Our programs carry no version resource; the version is the
// one compiled in from the build (major, minor, patch and a zero revision), and
// it is known only for the running program's own file: any other path has no
// version information.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ZR480::Utilities {

// Appends major, minor, build and revision; false when the file has no version.
bool GetFileVersionParts(const std::filesystem::path& path, std::vector<std::uint16_t>& parts);
// "major.minor.build.revision"; false (out unchanged) unless exactly four parts were read.
bool GetFileVersionString(const std::filesystem::path& path, std::wstring& out);

}  // namespace ZR480::Utilities
