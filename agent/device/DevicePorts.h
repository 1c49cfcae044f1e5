// The serial ports of the maker's USB serial devices, found among the ports
// of the port namespace by the product id in their hardware ids.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Nvx::Hw {

// The product id of a hardware id ("USB\VID_10C4&PID_EA60" gives "EA60"),
// upper case; empty when it names none.
std::string ProductIdOf(std::string_view hardwareId);

// The ports whose device has product id EA60 or 0003, in port-number order.
std::vector<std::wstring> FindDevicePorts();

}  // namespace Nvx::Hw
