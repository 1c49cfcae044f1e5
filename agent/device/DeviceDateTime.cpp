#include "agent/device/DeviceDateTime.h"

#include <chrono>
#include <ctime>

#include "device_link/ByteOrder.h"

namespace Nvx::Hw {

SystemTime LocalSystemTime() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    SystemTime time;
    time.wYear = static_cast<uint16_t>(local.tm_year + 1900);
    time.wMonth = static_cast<uint16_t>(local.tm_mon + 1);
    time.wDayOfWeek = static_cast<uint16_t>(local.tm_wday);
    time.wDay = static_cast<uint16_t>(local.tm_mday);
    time.wHour = static_cast<uint16_t>(local.tm_hour);
    time.wMinute = static_cast<uint16_t>(local.tm_min);
    time.wSecond = static_cast<uint16_t>(local.tm_sec);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    time.wMilliseconds = static_cast<uint16_t>(ms);
    return time;
}

date_time_request date_time_request::From(const SystemTime& time) {
    date_time_request request;
    request.year = time.wYear;
    request.month = static_cast<uint8_t>(time.wMonth);
    request.day = static_cast<uint8_t>(time.wDay);
    request.hour = static_cast<uint8_t>(time.wHour);
    request.minute = static_cast<uint8_t>(time.wMinute);
    request.second = static_cast<uint8_t>(time.wSecond);
    return request;
}

std::array<uint8_t, date_time_request::kWireSize> date_time_request::ToBytes() const {
    std::array<uint8_t, kWireSize> bytes{};
    praxo_wire::PutU32(&bytes[0], kRawCommandSetDateTime);
    praxo_wire::PutU16(&bytes[4], year);
    bytes[6] = month;
    bytes[7] = day;
    bytes[8] = hour;
    bytes[9] = minute;
    bytes[10] = second;
    return bytes;  // byte 11 is padding
}

}  // namespace Nvx::Hw
