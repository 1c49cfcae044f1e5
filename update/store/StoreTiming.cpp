// The store's clock and hour arithmetic.
#include "update/store/StoreTiming.h"

#include <charconv>

namespace Zuv::Service {

StoreTiming& DefaultStoreTiming() {
    static StoreTiming timing;
    return timing;
}

HourNumber HourNumberOf(std::chrono::system_clock::time_point time) {
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    const std::int64_t ticks = std::chrono::duration_cast<Ticks>(time.time_since_epoch()).count();
    return static_cast<std::int32_t>(ticks / 36'000'000'000LL);
}

std::string HourNumberText(HourNumber hours) { return std::to_string(hours); }

HourNumber ParseHourNumber(const std::string& text) {
    HourNumber value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc() ? value : 0;
}

bool IsFresh(HourNumber stored, HourNumber now, std::int64_t expiryHours) {
    // The stored number comes from the file and may be anything: compare
    // before subtracting, so that no age can overflow.
    if (stored > now) return false;
    std::int64_t age = 0;
    return !__builtin_sub_overflow(now, stored, &age) && age < expiryHours;
}

}  // namespace Zuv::Service
