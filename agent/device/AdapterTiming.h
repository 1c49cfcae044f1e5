// Every wait of the device adapter, in one place: the defaults are what real
// devices need; tests shorten them so that retries and restarts run in milliseconds.
#pragma once

#include <chrono>

namespace Nvx::Hw {

struct AdapterTiming {
    using Ms = std::chrono::milliseconds;

    // Between the tries of a query, and between the polls after a restart.
    Ms retryPause{500};
    // What a restarting device needs before it is asked anything.
    Ms restartSettle{5000};
    // How long a restarted device has to answer again.
    Ms restartAnswerLimit{20000};
    Ms rawRetryPause{100};
    Ms rawReplyTimeout{1000};
    // What the device needs after it was told to erase its firmware.
    Ms firmwareErasePause{1500};
};

}  // namespace Nvx::Hw
