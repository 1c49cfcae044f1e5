// The daily update check: a thread that starts an automatic check pass over
// every device once a day at the time the options give, records when it did
// and tells the utility when the last and the next checks are.
//
// It keeps the time the next check is due and fires once the clock reaches
// it, so that a late tick, a sleeping machine or a clock that jumps over the
// minute still gets its one check, never two.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

#include "platform/Event.h"
#include "shared_messages/AgentOptions.h"

namespace ZR480::Greyfin {
class ILogClient;
}

namespace Zuv::Service {

class CServiceAdapter;

struct CheckThreadTiming {
    std::chrono::milliseconds tick{60000};
    // Seconds since 1970-01-01 UTC; the system clock when empty.
    std::function<std::int64_t()> now;
    // Called on the thread after each tick has been handled (tests count them).
    std::function<void()> afterTick;
};

class CCheckFirmwareUpdatesThread {
public:
    static constexpr unsigned kLogLevel = 88;

    // service and logger are not owned; logger may be null.
    CCheckFirmwareUpdatesThread(CServiceAdapter* service, ZR480::Greyfin::ILogClient* logger,
                                CheckThreadTiming timing = {});
    // Stops and joins the thread.
    ~CCheckFirmwareUpdatesThread();
    CCheckFirmwareUpdatesThread(const CCheckFirmwareUpdatesThread&) = delete;
    CCheckFirmwareUpdatesThread& operator=(const CCheckFirmwareUpdatesThread&) = delete;

    // Starts the thread, after stopping one that runs.
    void Start();
    void Stop();

private:
    void _thread_fn();
    void _tick();
    std::int64_t _now() const;
    // Sends "check_update_time" with the last check and the next one after `now`.
    std::int64_t _announce(std::int64_t last, std::int64_t now, const check_time& at);

    CServiceAdapter* service_;
    ZR480::Greyfin::ILogClient* logger_;
    CheckThreadTiming timing_;
    platform::Event stop_{platform::Event::Mode::ManualReset, false};
    std::thread thread_;
    // Only the thread touches these.
    std::optional<std::int64_t> due_;
    check_time dueFor_;
};

}  // namespace Zuv::Service
