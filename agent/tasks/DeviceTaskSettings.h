// Every wait and bound of the device tasks, in one place: the defaults are
// what real devices need; tests shorten them.
#pragma once

#include <chrono>
#include <cstddef>

#include "agent/device/PraxoAdapter.h"

namespace Praxo {

struct DeviceTaskSettings {
    using Ms = std::chrono::milliseconds;

    // Device output kept in a task's trace (in characters); the rest is cut.
    std::size_t traceDeviceOutputLimit = 1024 * 1024;

    // Black-list files larger than this are refused before they are read.
    std::size_t blackListSizeLimit = Nvx::Hw::CPraxoAdapter::kMaxBlacklistBytes;

    // Waiting for the device's log after a firmware update.
    Ms logWaitPoll{1000};
    Ms logWaitQuiet{10000};  // ends after this long without new output
    Ms logWaitLimit{120000};
    std::size_t logWaitGrowthLimit = 307200;  // bytes, two per character

    // Asking a device who it is: a device that gives no good answer is asked
    // again after the pause, and counts as gone after this many reads.
    int identityReads = 3;
    Ms identityRetryPause{1000};

    // Polling a device for new scans.
    Ms scanPoll{500};
    // Failed state or note-data reads in a row after which the device counts as gone.
    int scanReadFailureLimit = 3;
};

}  // namespace Praxo
