// The dotted IPv4 address this computer is known by under its own host name,
// as the update server expects it in trace records.
#pragma once

#include <optional>
#include <string>

namespace platform {

// Resolves the host name and answers the first IPv4 address of the result;
// nothing when the name cannot be read or resolved.
std::optional<std::string> LocalIPv4Address();

}  // namespace platform
