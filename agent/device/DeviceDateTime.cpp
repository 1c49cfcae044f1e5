/*
 * Turns a calendar time into the 12-byte record that sets the device clock. From narrows the
 * fields, then ToBytes lays them out: command code in bytes 0 to 3, year in 4 and 5, then one byte
 * each from month to second.
 */
#include "agent/device/DeviceDateTime.h"

#include "device_link/ByteOrder.h"

namespace Nvx::Hw {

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
    // The braces clear the array, so the padding byte is sent as 0.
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
