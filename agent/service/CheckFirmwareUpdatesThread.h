// The daily update check: a thread that starts an automatic check pass over
// every device once a day at the time the options give, records when it did
// and tells the utility when the last and the next checks are.
//
// It keeps the time the next check is due and fires once the clock reaches
// it, so that a late tick or a sleeping machine still gets its one check,
// never two. When the wall clock is set (it moves other than real time
// does), the due check moves with it to the configured local time nearest to
// where it lands: a clock set back does not postpone the day's check, and
// one set forward neither repeats nor skips it. A tick whose check or notice
// fails is logged and the thread goes on: the next check is the next day's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/Event.h"
#include "shared_messages/AgentOptions.h"

namespace ZR480::Greyfin {
class ILogClient;
}

namespace Zuv::Service {

class CServiceAdapter;

// The two clocks the thread reads, read together.
struct CheckClockReading {
    std::int64_t wall = 0;  // seconds since 1970-01-01 UTC
    // Seconds of real time since an arbitrary start, also while the machine
    // sleeps; setting the wall clock does not move it.
    std::int64_t elapsed = 0;
};

struct CheckThreadTiming {
    std::chrono::milliseconds tick{60000};
    // The system's clocks when empty.
    std::function<CheckClockReading()> clock;
    // Called on the thread after each tick has been handled (tests count them).
    std::function<void()> afterTick;
};

// What the daily check uses of the service object.
class ICheckTarget {
public:
    virtual ~ICheckTarget() = default;
    virtual agent_options Options() = 0;
    virtual std::int64_t LastCheckTime() = 0;
    virtual void SetLastCheckTime(std::int64_t seconds) = 0;
    // Starts the check pass over every device.
    virtual void CheckUpdate(bool automatic) = 0;
    virtual bool Notify(const std::string& text, bool async) = 0;
};

class CCheckFirmwareUpdatesThread {
public:
    static constexpr unsigned kLogLevel = 88;

    // service and logger are not owned; logger may be null.
    CCheckFirmwareUpdatesThread(CServiceAdapter* service, ZR480::Greyfin::ILogClient* logger,
                                CheckThreadTiming timing = {});
    CCheckFirmwareUpdatesThread(ICheckTarget& target, ZR480::Greyfin::ILogClient* logger,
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
    // The start-up announcement of the next check.
    void _announce_start();
    void _tick();
    // Runs one step of the thread; what it throws is logged, never let out.
    template <typename Step>
    void _guarded(Step&& step);
    CheckClockReading _read_clock() const;
    std::int64_t _now() const { return _read_clock().wall; }
    // How far the wall clock was set since the last reading: what it moved
    // beyond the real time that passed; 0 for the first reading.
    std::int64_t _wall_clock_set(const CheckClockReading& reading);
    // Sends "check_update_time" with the last check and the next one after `now`.
    std::int64_t _announce(std::int64_t last, std::int64_t now, const check_time& at);

    // The service object when the thread was made for it.
    std::unique_ptr<ICheckTarget> serviceTarget_;
    ICheckTarget& target_;
    ZR480::Greyfin::ILogClient* logger_;
    CheckThreadTiming timing_;
    platform::Event stop_{platform::Event::Mode::ManualReset, false};
    std::thread thread_;
    // Only the thread touches these.
    std::optional<std::int64_t> due_;
    check_time dueFor_;
    std::optional<CheckClockReading> lastReading_;
};

}  // namespace Zuv::Service
