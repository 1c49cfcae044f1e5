/*
 * A mutex-guarded map from port to start time: one insertion both tests and claims a port, so of
 * two threads asking together for a free port exactly one gets true.
 */
#include "agent/service/UpdatesUnderWay.h"

namespace Zuv::Service {

bool CUpdatesUnderWay::Begin(const std::wstring& port) {
    std::lock_guard<std::mutex> lock(lock_);
    // emplace leaves an existing entry, with its first start time, as it was.
    return since_.emplace(port, platform::SteadyNow()).second;
}

void CUpdatesUnderWay::End(const std::wstring& port) {
    std::lock_guard<std::mutex> lock(lock_);
    since_.erase(port);
}

std::optional<CUpdatesUnderWay::TimePoint> CUpdatesUnderWay::Since(const std::wstring& port) const {
    std::lock_guard<std::mutex> lock(lock_);
    auto found = since_.find(port);
    if (found == since_.end()) return std::nullopt;
    return found->second;
}

}  // namespace Zuv::Service
