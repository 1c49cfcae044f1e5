// Which device has a firmware update under way, and since when: from the
// moment its update is asked for (its own, a forced one, its turn in an
// update of all) until that update's end notice, whatever the end (success,
// failure, stop, a failed download, a task dropped unrun). A device has at
// most one: every road takes the device here before it queues a download
// or a write, so that two requests never write a device twice.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Clock.h"

namespace Zuv::Service {

class CUpdatesUnderWay {
public:
    using TimePoint = platform::SteadyClock::time_point;

    // Takes the device (by its port) for a new update; false, and nothing
    // changes, when it has one under way already.
    bool Begin(const std::wstring& port);
    // The end of the device's update; nothing when it has none under way.
    void End(const std::wstring& port);
    // When the device's update under way was asked for; nothing when none is.
    std::optional<TimePoint> Since(const std::wstring& port) const;

private:
    mutable std::mutex lock_;
    std::map<std::wstring, TimePoint> since_;
};

}  // namespace Zuv::Service
