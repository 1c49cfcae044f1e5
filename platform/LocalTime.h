// The computer's local calendar time, split into the fields the rest of the
// system hands around (a device's clock, scan-session stamps).
#pragma once

#include <cstdint>

namespace platform {

// Calendar time split into fields; months and days count from 1.
struct SystemTime {
    uint16_t wYear = 0;
    uint16_t wMonth = 0;
    uint16_t wDayOfWeek = 0;  // 0 = Sunday
    uint16_t wDay = 0;
    uint16_t wHour = 0;
    uint16_t wMinute = 0;
    uint16_t wSecond = 0;
    uint16_t wMilliseconds = 0;

    bool operator==(const SystemTime&) const = default;
};

// The local time now.
SystemTime LocalSystemTime();

}  // namespace platform
