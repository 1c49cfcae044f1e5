// Web origins as the browser reports a page's ("scheme://host[:port]") and as
// the allowed-origins setting lists them. Hosts are read the way the browser
// reads them, so that an entry written in another form of the same address
// (127.1, 0x7f.0.0.1, [0:0:0:0:0:0:0:1]) means the page the browser reports
// as 127.0.0.1 or [::1].
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace AxPraxo::Host {

// The canonical form of a web origin of http or https, as the browser reports
// it: scheme and host in lower case, an IPv4 address in dotted decimal, an
// IPv6 address compressed in brackets, no default port, nothing after the
// port; or nothing for text that is no such origin ("null", "*", a path, a
// user, an address out of range...).
std::optional<std::string> CanonicalOrigin(std::string_view origin);

// Whether `origin` is among the blank-separated origins of `allowed`,
// compared in canonical form; entries that are no origin match nothing.
bool IsOriginAllowed(std::string_view origin, std::string_view allowed);

}  // namespace AxPraxo::Host
