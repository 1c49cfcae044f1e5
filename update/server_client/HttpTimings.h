// The time limits and size limit of every update-server request, in one place
// so that tests can shorten them.
#pragma once

#include <chrono>
#include <cstddef>

namespace Zuv::Service {

struct HttpTimings {
    // Time to establish the TCP (and TLS) connection.
    std::chrono::milliseconds connect{15000};
    // A request that moves no byte for this long is abandoned.
    std::chrono::milliseconds stall{60000};
    // A request that moves fewer than lowSpeedBytes a second for lowSpeedTime
    // is abandoned as a cut one is: a server that trickles holds the queue,
    // and every device waiting behind it, only that long. Whole seconds, as
    // libcurl measures it.
    long lowSpeedBytes = 1024;
    std::chrono::seconds lowSpeedTime{30};
    // A retried download gives up this long after its last progress.
    std::chrono::milliseconds retryGiveUp{5000};
    // Pause between retried attempts, so that a failing server is not hammered.
    std::chrono::milliseconds retryPause{250};
    // Largest reply body accepted (a firmware object is read into memory whole).
    size_t maxBodyBytes = 64u * 1024 * 1024;
};

// The timings in force for new requests (process-wide).
HttpTimings CurrentHttpTimings();
void SetHttpTimings(const HttpTimings& timings);

}  // namespace Zuv::Service
