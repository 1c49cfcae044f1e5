// The host's registration with the browser: a manifest named after the host
// in the user's (or a profile's) NativeMessagingHosts folder, naming the
// host program and the one extension that may start it.
#pragma once

#include <filesystem>
#include <string>

namespace AxPraxo::Host {

inline constexpr const char* kHostName = "com.kelm.praxo_web_host";
// Fixed by the public key in the extension's manifest.
inline constexpr const char* kExtensionId = "ombjokfilmfjhmimdekabifpifoobedm";

// The browser's user folder: $XDG_CONFIG_HOME/chromium, else ~/.config/chromium.
std::filesystem::path DefaultBrowserProfile();

// The manifest's text for a host program at `hostPath`.
std::string HostManifestText(const std::filesystem::path& hostPath);

// Writes the manifest into `profile`/NativeMessagingHosts (created private
// when missing); false with `error` set when it cannot.
bool InstallHostManifest(const std::filesystem::path& profile,
                         const std::filesystem::path& hostPath, std::string& error);

}  // namespace AxPraxo::Host
