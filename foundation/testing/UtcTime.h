// Seconds since 1970 of a calendar time in UTC, for tests of local-time rules
// that state their expectations as fixed instants.
#pragma once

#include <cstdint>
#include <ctime>

namespace ZR480::Utilities::testing {

inline std::int64_t UtcSeconds(int year, int month, int day, int hour, int minute, int second = 0) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return timegm(&fields);
}

}  // namespace ZR480::Utilities::testing
