/*
 * Takes one reading of the system clock and splits it into local calendar fields and milliseconds.
 */
#include "platform/LocalTime.h"

#include <chrono>
#include <ctime>

namespace platform {

SystemTime LocalSystemTime() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    SystemTime time;
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 become 2024 and 1.
    time.wYear = static_cast<uint16_t>(local.tm_year + 1900);
    time.wMonth = static_cast<uint16_t>(local.tm_mon + 1);
    time.wDayOfWeek = static_cast<uint16_t>(local.tm_wday);
    time.wDay = static_cast<uint16_t>(local.tm_mday);
    time.wHour = static_cast<uint16_t>(local.tm_hour);
    time.wMinute = static_cast<uint16_t>(local.tm_min);
    time.wSecond = static_cast<uint16_t>(local.tm_sec);
    // Taken from the same reading as the seconds, so the two belong together: 1700000000123 ms
    // leaves 123.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    time.wMilliseconds = static_cast<uint16_t>(ms);
    return time;
}

}  // namespace platform
