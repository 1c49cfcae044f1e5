/*
 * Lists the ports and keeps those whose product id is one of two known values, with names
 * converted from UTF-8. The order is the one ListPorts gives.
 */
#include "agent/device/DevicePorts.h"

#include <algorithm>
#include <cctype>

#include "foundation/TextUtils.h"
#include "platform/PortNamespace.h"

namespace Nvx::Hw {

std::string ProductIdOf(std::string_view hardwareId) {
    std::string upper(hardwareId);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const size_t start = upper.find("PID_");
    if (start == std::string::npos) return {};
    const size_t first = start + 4;
    // The id ends at the first character that is not a hex digit: "usb\vid_10c4&pid_ea60&rev_0100"
    // gives "EA60".
    const size_t end = upper.find_first_not_of("0123456789ABCDEF", first);
    return upper.substr(first, end == std::string::npos ? std::string::npos : end - first);
}

std::vector<std::wstring> FindDevicePorts() {
    std::vector<std::wstring> ports;
    for (const platform::PortEntry& entry : platform::ListPorts()) {
        const std::string product = ProductIdOf(entry.hardwareId);
        // The whole id must match, so "EA601" is not taken.
        if (product == "EA60" || product == "0003")
            ports.push_back(ZR480::Utilities::FromUtf8(entry.name));
    }
    return ports;
}

}  // namespace Nvx::Hw
