// Process-wide request timings.
#include "update/server_client/HttpTimings.h"

#include <mutex>

namespace Zuv::Service {
namespace {

// Holds the one set of timings, copied whole under the mutex so that no request sees a mix of old
// and new limits.
std::mutex g_lock;
HttpTimings g_timings;

}  // namespace

HttpTimings CurrentHttpTimings() {
    std::lock_guard guard(g_lock);
    return g_timings;
}

void SetHttpTimings(const HttpTimings& timings) {
    std::lock_guard guard(g_lock);
    g_timings = timings;
}

}  // namespace Zuv::Service
