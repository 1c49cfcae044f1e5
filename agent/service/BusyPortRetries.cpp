/*
 * Keeps a record per refused port and hands the port to the retry callback once its pause ends.
 * Schedule sets the due time and wakes a single thread, which sleeps until the earliest one. The
 * record outlives the try, so another refusal continues the doubling until Forget or the bound
 * erases it.
 */
#include "agent/service/BusyPortRetries.h"

#include <algorithm>
#include <vector>

namespace Zuv::Service {

using platform::SteadyClock;

CBusyPortRetries::CBusyPortRetries(BusyPortTiming timing,
                                   std::function<void(const std::wstring&)> retry)
    : timing_(timing), retry_(std::move(retry)) {}

CBusyPortRetries::~CBusyPortRetries() { Stop(); }

bool CBusyPortRetries::Schedule(const std::wstring& port) {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    const auto now = platform::SteadyNow();
    auto [entry, fresh] = ports_.try_emplace(port);
    Refusals& refusals = entry->second;
    if (fresh) {
        refusals.first = now;
        refusals.pause = timing_.firstPause;
    } else if (refusals.due) {
        return true;
    } else {
        // With the default timing the pauses run 500, 1000, 2000, 4000, then 8000 ms.
        refusals.pause = std::min(refusals.pause * 2, timing_.longestPause);
    }
    if (now - refusals.first >= timing_.giveUpAfter) {
        ports_.erase(entry);
        return false;
    }
    refusals.due = now + refusals.pause;
    if (!thread_.joinable()) thread_ = std::thread([this] { _thread_fn(); });
    wake_.Set();
    return true;
}

void CBusyPortRetries::Forget(const std::wstring& port) {
    std::lock_guard lock(mutex_);
    ports_.erase(port);
}

void CBusyPortRetries::Stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        ports_.clear();
    }
    stop_.Set();
    // Joined without mutex_, which the thread needs to finish its scan.
    if (thread_.joinable()) thread_.join();
}

void CBusyPortRetries::_thread_fn() {
    for (;;) {
        std::vector<std::wstring> due;
        platform::Milliseconds wait = platform::kInfinite;
        {
            std::lock_guard lock(mutex_);
            const auto now = platform::SteadyNow();
            for (auto& [port, refusals] : ports_) {
                if (!refusals.due) continue;
                if (*refusals.due <= now) {
                    refusals.due.reset();
                    due.push_back(port);
                } else {
                    // Rounded up: 0.4 ms left waits 1 ms, not a busy loop of zero waits.
                    wait = std::min(wait,
                                    std::chrono::ceil<platform::Milliseconds>(*refusals.due - now));
                }
            }
        }
        // Called unlocked: the service's callback takes its own lock, under which it also calls
        // Schedule.
        for (const std::wstring& port : due) retry_(port);
        if (!due.empty()) continue;
        if (platform::WaitAny({stop_, wake_}, wait) == 0) return;
    }
}

}  // namespace Zuv::Service
