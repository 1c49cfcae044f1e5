// praxo-web-host's work: the container of the control for one page. It reads
// the extension's messages from the browser, and on an Open from a page whose
// origin the settings allow it creates the control by its ProgID through the
// loader, answers the page's calls with the control's methods and forwards
// the control's arrival and removal events, until the browser closes its end.
#pragma once

#include <string>

namespace AxPraxo::Host {

// The settings key and value of the origins that may use the control,
// blank-separated (e.g. "https://service.example http://127.0.0.1:8080").
inline constexpr const char* kSettingsKey = "Software\\Kelm\\AX_praxo";
inline constexpr const char* kAllowedOriginsValue = "AllowedOrigins";

// Serves one browser connection on these descriptors. Returns the exit code:
// 0 when the browser closed its end between messages, 1 when the stream broke
// (a message over the limit, cut short, or a refused page).
int RunWebHost(int inFd, int outFd);

}  // namespace AxPraxo::Host
