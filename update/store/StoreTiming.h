// Where the firmware store takes the time from: the wall clock that ages its
// entries in whole hours, and the period of the cleaner's passes. The agent
// uses the defaults; tests hand in an object of their own to move the clock
// and shorten the period.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace Zuv::Service {

// Whole hours since 1970-01-01 00:00 UTC, the age unit of the store.
using HourNumber = std::int64_t;

class StoreTiming {
public:
    virtual ~StoreTiming() = default;

    virtual std::chrono::system_clock::time_point Now() const {
        return std::chrono::system_clock::now();
    }
    // Time between two passes of the cleaner thread.
    virtual std::chrono::milliseconds CleanerPeriod() const { return std::chrono::hours(1); }
};

// The wall clock and the hourly period.
StoreTiming& DefaultStoreTiming();

// The hour number of a point in time: 100-ns units since 1970 divided by
// 36,000,000,000, cut to 32 bits, as stored files have always held it.
HourNumber HourNumberOf(std::chrono::system_clock::time_point time);

// Signed decimal digits, no sign for positive numbers and no leading zeros.
std::string HourNumberText(HourNumber hours);
// The decimal number at the start of text (an optional "-" and digits), 0 when
// the text does not start with one or the number does not fit.
HourNumber ParseHourNumber(const std::string& text);

// Fresh means 0 <= now - stored < expiry: an entry stamped in the future (the
// clock was set back) counts as expired.
bool IsFresh(HourNumber stored, HourNumber now, std::int64_t expiryHours);

}  // namespace Zuv::Service
