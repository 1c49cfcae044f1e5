// File versions: the build's version for the running program's own file.
#include "foundation/VersionUtils.h"

#include <system_error>

namespace ZR480::Utilities {
namespace {

static_assert(KELM_VERSION_MAJOR <= 0xFFFF && KELM_VERSION_MINOR <= 0xFFFF &&
                  KELM_VERSION_PATCH <= 0xFFFF,
              "version parts are 16-bit numbers");

}  // namespace

bool GetFileVersionParts(const std::filesystem::path& path, std::vector<std::uint16_t>& parts) {
    std::error_code error;
    // Same file as the running program, whatever link or spelling leads to it.
    if (path.empty() || !std::filesystem::equivalent(path, "/proc/self/exe", error) || error)
        return false;
    parts.push_back(KELM_VERSION_MAJOR);
    parts.push_back(KELM_VERSION_MINOR);
    parts.push_back(KELM_VERSION_PATCH);
    parts.push_back(0);  // the build has no revision number
    return true;
}

bool GetFileVersionString(const std::filesystem::path& path, std::wstring& out) {
    std::vector<std::uint16_t> parts;
    if (!GetFileVersionParts(path, parts) || parts.size() != 4) return false;
    out = std::to_wstring(parts[0]) + L"." + std::to_wstring(parts[1]) + L"." +
          std::to_wstring(parts[2]) + L"." + std::to_wstring(parts[3]);
    return true;
}

}  // namespace ZR480::Utilities
