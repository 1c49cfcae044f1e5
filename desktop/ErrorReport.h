// The last error the agent reported (the error part of a notification or a
// reply), as the main window keeps it for the error dialog.
#pragma once

#include <string>

#include "platform/LocalTime.h"

namespace NvxUpdate {

struct error_report {
    int error_id = 0;
    int category = 1;  // 0 the update server, 1 the device
    std::wstring description;
    platform::SystemTime time;  // local time it arrived; all 0 before any error
};

}  // namespace NvxUpdate
