// What the agent knows of one attached device: the service object keeps one
// record per port, and the firmware update task works on a copy of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device_link/DeviceRecords.h"

namespace Zuv::Service {

// Values of device_state::connect.
enum DeviceConnect : int {
    kConnectNothing = 0,     // nothing readable
    kConnectReading = 1,     // port present, its information being read
    kConnectIdentified = 2,  // name or serial number known
};

struct device_state {
    Nvx::Hw::device_info info;
    std::vector<Nvx::Hw::binary_object> objects;  // descriptors only
    std::wstring port;
    std::wstring uin;
    std::wstring type;  // the device name
    int connect = kConnectNothing;
    // 0 an update is available, 1 a check is starting, 2 none or unknown, 5 no firmware known.
    int updates = 2;
    bool needLog = false;
    // Kept for a later trace upload: the device dump, or an update's transfer trace.
    std::wstring trace;
};

}  // namespace Zuv::Service
