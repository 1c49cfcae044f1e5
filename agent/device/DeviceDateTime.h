// The device clock: the PC's local time in the calendar form the agent hands
// around, and the request record that sets the clock over the raw channel.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/LocalTime.h"

namespace Nvx::Hw {

using platform::LocalSystemTime;
using platform::SystemTime;

inline constexpr uint32_t kRawCommandExecute = 0x301;
inline constexpr uint32_t kRawCommandSetDateTime = 0x304;

// Sets the device clock: the command code, then the date and time, 12 bytes on the wire.
struct date_time_request {
    static constexpr std::size_t kWireSize = 12;

    uint16_t year = 0;
    uint8_t month = 0;
    uint8_t day = 0;
    uint8_t hour = 0;
    uint8_t minute = 0;
    uint8_t second = 0;

    static date_time_request From(const SystemTime& time);
    std::array<uint8_t, kWireSize> ToBytes() const;
};

}  // namespace Nvx::Hw
