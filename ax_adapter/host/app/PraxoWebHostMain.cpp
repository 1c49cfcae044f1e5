// praxo-web-host: the browser's native-messaging host for the device adapter.
// Started by the browser (with the calling extension's origin as its
// argument) it serves the page over stdin and stdout. By hand:
//   praxo-web-host --install [--profile DIR] [--allow-origin ORIGIN]...
// writes its manifest for the browser and adds the origins of pages that may
// use the adapter to the settings.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ax_adapter/host/HostManifest.h"
#include "ax_adapter/host/WebHost.h"
#include "ax_adapter/host/WebOrigin.h"
#include "platform/ExecutablePath.h"
#include "platform/Registry.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: praxo-web-host --install [--profile DIR] [--allow-origin ORIGIN]...\n"
                 "       (started by the browser, it serves the device adapter on stdin/stdout)\n");
    return 2;
}

int Install(const std::vector<std::string>& args) {
    std::filesystem::path profile = AxPraxo::Host::DefaultBrowserProfile();
    std::vector<std::string> origins;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--profile" && i + 1 < args.size()) {
            profile = args[++i];
        } else if (args[i] == "--allow-origin" && i + 1 < args.size()) {
            origins.push_back(args[++i]);
        } else {
            return Usage();
        }
    }
    for (const std::string& origin : origins) {
        // Only what a browser reports as a page's origin can ever match;
        // "null" would stand for every sandboxed page.
        const auto canonical = AxPraxo::Host::CanonicalOrigin(origin);
        if (!canonical) {
            std::fprintf(stderr,
                         "praxo-web-host: \"%s\" is not an origin of the form "
                         "http://host[:port] or https://host[:port] (no path)\n",
                         origin.c_str());
            return 1;
        }
        if (*canonical != origin) {
            std::fprintf(stderr,
                         "praxo-web-host: the browser reports the page of \"%s\" as \"%s\": "
                         "allow it in that form\n",
                         origin.c_str(), canonical->c_str());
            return 1;
        }
    }
    std::string error;
    if (!AxPraxo::Host::InstallHostManifest(profile, platform::ExecutablePath(), error)) {
        std::fprintf(stderr, "praxo-web-host: %s\n", error.c_str());
        return 1;
    }
    if (!origins.empty()) {
        using platform::Hive;
        std::string allowed =
            platform::Registry::ReadString(Hive::CurrentUser, AxPraxo::Host::kSettingsKey,
                                           AxPraxo::Host::kAllowedOriginsValue)
                .value_or("");
        for (const std::string& origin : origins) allowed += (allowed.empty() ? "" : " ") + origin;
        if (!platform::Registry::WriteString(Hive::CurrentUser, AxPraxo::Host::kSettingsKey,
                                             AxPraxo::Host::kAllowedOriginsValue, allowed)) {
            std::fprintf(stderr, "praxo-web-host: cannot write the settings\n");
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--install") return Install(args);
    if (!args.empty() && args[0].rfind("--", 0) == 0 && args[0].rfind("--parent-window", 0) != 0)
        return Usage();
    return AxPraxo::Host::RunWebHost(STDIN_FILENO, STDOUT_FILENO);
}
