// The announcement of the daily update check as tests judge it: the next
// check time depends on the second the reply was built in, which a test only
// knows to lie between two readings of the clock around its request.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "shared_messages/AgentOptions.h"
#include "shared_messages/Notifications.h"

namespace Zuv::Service::testing {

// Seconds since 1970-01-01 UTC now, as the agent counts check times.
inline std::int64_t UnixSecondsNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Whether `reply` announces the last check `lastCheck` and the next daily
// check at `at`, as reckoned in some second from `before` to `after`.
inline bool AnnouncesCheckTime(const std::string& reply, std::int64_t lastCheck,
                               const check_time& at, std::int64_t before, std::int64_t after) {
    for (std::int64_t now = before; now <= after; ++now)
        if (reply == BuildCheckUpdateTimeNotice(lastCheck, now + GetNextCheckTime(at, now)))
            return true;
    return false;
}

}  // namespace Zuv::Service::testing
