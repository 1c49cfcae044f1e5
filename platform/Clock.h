// The one monotonic clock of the system, in the millisecond ticks the device
// protocol and the waits count in.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>

namespace platform {

using SteadyClock = std::chrono::steady_clock;

inline SteadyClock::time_point SteadyNow() { return SteadyClock::now(); }

// Milliseconds since an arbitrary start; wraps like a 32-bit tick counter.
inline uint32_t TickCount() {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyNow().time_since_epoch())
            .count());
}

// Seconds since the machine started, counting the time it slept; setting the
// wall clock never moves it.
inline std::int64_t SecondsSinceBoot() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return now.tv_sec;
}

}  // namespace platform
