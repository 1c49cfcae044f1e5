// Per-user folders from the environment, XDG style.
#include "foundation/DataFolder.h"

#include <cstdlib>

namespace ZR480::Greyfin {

namespace {

// A variable set to an empty string counts as unset, so the callers go on to their next choice.
std::filesystem::path FromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? std::filesystem::path(value) : std::filesystem::path();
}

// $<xdgName>, else ~/<underHome>; empty when neither is set.
std::filesystem::path XdgFolder(const char* xdgName, const char* underHome) {
    std::filesystem::path folder = FromEnvironment(xdgName);
    if (!folder.empty()) return folder;
    std::filesystem::path home = FromEnvironment("HOME");
    // Joining onto an empty path would give a relative one, and files would land in the current
    // directory.
    return home.empty() ? home : home / underHome;
}

}  // namespace

std::filesystem::path DataHome() { return XdgFolder("XDG_DATA_HOME", ".local/share"); }

std::filesystem::path DataFolder() {
    std::filesystem::path own = FromEnvironment("KELM_DATA_DIR");
    // The override is used as it stands, without Kelm/ZUV. With only HOME=/home/u set, the result
    // is /home/u/.local/share/Kelm/ZUV.
    if (!own.empty()) return own;
    std::filesystem::path home = DataHome();
    return home.empty() ? home : home / "Kelm" / "ZUV";
}

std::filesystem::path LogFolder() {
    std::filesystem::path data = DataFolder();
    return data.empty() ? data : data / "logs";
}

std::filesystem::path ConfigFolder() {
    // KELM_DATA_DIR moves the data and log folders but has no effect here.
    std::filesystem::path config = XdgFolder("XDG_CONFIG_HOME", ".config");
    return config.empty() ? config : config / "kelm";
}

}  // namespace ZR480::Greyfin
