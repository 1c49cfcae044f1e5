// The port namespace: the folder `ports/` in the runtime folder, where each
// serial port the system can open is a link named "COMn" to its device, with
// an optional "COMn.hwid" file holding the device's hardware id. The device
// watcher fills it for real devices; tests and the simulator plug devices in
// by creating a link.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct PortEntry {
    std::string name;              // "COMn"
    std::filesystem::path target;  // what the link points at
    std::string hardwareId;        // empty when the port has no .hwid file
};

// The namespace folder; it is created (private to this user) only by SetPortLink.
std::filesystem::path PortsDir();

// The canonical form "COMn" of a port name: "COM" in any case, also behind a
// "\\.\" prefix, followed by a number 1-9999 without leading zeros. Nothing
// for any other name, so that a name can never reach outside the folder.
std::optional<std::string> NormalizePortName(std::string_view name);

// True when `name` is meant as a namespace port (it begins with "COM" in any
// case, maybe behind "\\.\"), valid or not; any other name is a device path.
bool IsPortName(std::string_view name);

// The link's path in the namespace for a valid port name (whether or not the
// link exists); nothing for an invalid name.
std::optional<std::filesystem::path> PortLinkPath(std::string_view name);

// Creates the link or re-points it, atomically: a reader sees the old target
// or the new one, never none. A non-empty hardware id is written (also
// atomically) before the link; an empty one removes a stale .hwid file.
// Throws std::invalid_argument for an invalid name, std::system_error on failure.
void SetPortLink(std::string_view name, const std::filesystem::path& target,
                 std::string_view hardwareId = {});

// Removes the link and its .hwid file; false when there was no link.
bool RemovePortLink(std::string_view name);

// The device path the port's link points at; nothing when there is none.
std::optional<std::filesystem::path> ResolvePort(std::string_view name);

// Tells the link now at a port's name from every other one made there before
// or after (a device unplugged and plugged in again gets a new link, even to
// the same device path); nothing when there is no link.
std::optional<std::string> PortLinkStamp(std::string_view name);

// Every port in the namespace, in the order of their numbers.
std::vector<PortEntry> ListPorts();

}  // namespace platform
