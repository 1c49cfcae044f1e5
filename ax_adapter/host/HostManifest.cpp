/*
 * Works out the browser's default profile folder, builds the host's manifest as JSON and puts it
 * in place by writing a temporary file and swapping it in. The installer checks both paths before
 * it touches the disk, and a failure comes back as false with a text in the caller's string.
 */
#include "ax_adapter/host/HostManifest.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/AsideFile.h"
#include "platform/UndoJournal.h"

namespace AxPraxo::Host {

namespace fs = std::filesystem;

fs::path DefaultBrowserProfile() {
    // An empty variable counts as unset.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config)
        return fs::path(config) / "chromium";
    const char* home = std::getenv("HOME");
    // Without HOME this gives the relative path .config/chromium, which InstallHostManifest
    // refuses.
    return fs::path(home ? home : "") / ".config" / "chromium";
}

std::string HostManifestText(const fs::path& hostPath) {
    // The braces around the single origin make it an array, as the browser expects, and the origin
    // has to end in a slash.
    const nlohmann::json manifest = {
        {"name", kHostName},
        {"description", "Kelm device adapter for web pages"},
        {"path", hostPath.string()},
        {"type", "stdio"},
        {"allowed_origins", {std::string("chrome-extension://") + kExtensionId + "/"}},
    };
    return manifest.dump(2) + "\n";
}

bool InstallHostManifest(const fs::path& profile, const fs::path& hostPath, std::string& error) {
    if (!hostPath.is_absolute()) {
        error = "the host's path must be absolute";
        return false;
    }
    if (!profile.is_absolute()) {
        error = "the browser's folder " + profile.string() + " is not an absolute path";
        return false;
    }
    const fs::path folder = profile / "NativeMessagingHosts";
    std::error_code code;
    fs::create_directories(folder, code);
    if (code) {
        error = "cannot create " + folder.string() + ": " + code.message();
        return false;
    }
    // Written under a name of its own beside the manifest, so two installs
    // at once never write into one file.
    const fs::path target = folder / (std::string(kHostName) + ".json");
    const fs::path temp = platform::WriteAside(target, HostManifestText(hostPath), 0644, code);
    if (!temp.empty()) platform::ReplaceFile(temp, target, code);
    if (code) {
        error = "cannot write " + target.string() + ": " + code.message();
        // The message is built by now; with a code of its own, a failed removal neither throws nor
        // changes it.
        std::error_code ignored;
        if (!temp.empty()) fs::remove(temp, ignored);
        return false;
    }
    return true;
}

}  // namespace AxPraxo::Host
