// The daily check thread and its view of the service object.
#include "agent/service/CheckFirmwareUpdatesThread.h"

#include <exception>
#include <utility>

#include "agent/service/ServiceAdapter.h"
#include "foundation/Logger.h"
#include "platform/Clock.h"
#include "platform/CrashHandler.h"
#include "shared_messages/Notifications.h"

namespace Zuv::Service {

namespace {

class ServiceCheckTarget final : public ICheckTarget {
public:
    explicit ServiceCheckTarget(CServiceAdapter* service) : service_(service) {}

    agent_options Options() override { return service_->Options().Get(); }
    std::int64_t LastCheckTime() override { return service_->LastCheckTime(); }
    void SetLastCheckTime(std::int64_t seconds) override { service_->SetLastCheckTime(seconds); }
    void CheckUpdate(bool automatic) override { service_->CheckUpdate(automatic); }
    bool Notify(const std::string& text, bool async) override {
        return service_->Notify(text, async);
    }

private:
    CServiceAdapter* service_;
};

// The moment nearest to `moment` at which the local clock shows `at`.
std::int64_t NearestShowing(const check_time& at, std::int64_t moment) {
    // Counted from the start of the minute, as GetNextCheckTime counts.
    const std::int64_t minute = moment - ((moment % 60) + 60) % 60;
    const std::int64_t after = minute + GetNextCheckTime(at, minute);
    // The day before's showing is 23 to 25 hours earlier, the one before
    // that at least 47.
    const std::int64_t dayBefore = after - 26 * 3600;
    const std::int64_t before = dayBefore + GetNextCheckTime(at, dayBefore);
    return moment - before <= after - moment ? before : after;
}

}  // namespace

CCheckFirmwareUpdatesThread::CCheckFirmwareUpdatesThread(CServiceAdapter* service,
                                                         ZR480::Greyfin::ILogClient* logger,
                                                         CheckThreadTiming timing)
    : serviceTarget_(std::make_unique<ServiceCheckTarget>(service)),
      target_(*serviceTarget_),
      logger_(logger),
      timing_(std::move(timing)) {}

CCheckFirmwareUpdatesThread::CCheckFirmwareUpdatesThread(ICheckTarget& target,
                                                         ZR480::Greyfin::ILogClient* logger,
                                                         CheckThreadTiming timing)
    : target_(target), logger_(logger), timing_(std::move(timing)) {}

CCheckFirmwareUpdatesThread::~CCheckFirmwareUpdatesThread() { Stop(); }

void CCheckFirmwareUpdatesThread::Start() {
    Stop();
    stop_.Reset();
    due_.reset();
    thread_ = std::thread([this] { _thread_fn(); });
}

void CCheckFirmwareUpdatesThread::Stop() {
    if (!thread_.joinable()) return;
    stop_.Set();
    thread_.join();
}

CheckClockReading CCheckFirmwareUpdatesThread::_read_clock() const {
    if (timing_.clock) return timing_.clock();
    return {std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count(),
            platform::SecondsSinceBoot()};
}

std::int64_t CCheckFirmwareUpdatesThread::_wall_clock_set(const CheckClockReading& reading) {
    const std::optional<CheckClockReading> last = std::exchange(lastReading_, reading);
    if (!last) return 0;
    const std::int64_t set = (reading.wall - last->wall) - (reading.elapsed - last->elapsed);
    // The two clocks drift apart by far less than this between ticks; a
    // smaller setting moves no check by as much as its minute.
    constexpr std::int64_t kSmallestSetting = 60;
    return set > kSmallestSetting || set < -kSmallestSetting ? set : 0;
}

std::int64_t CCheckFirmwareUpdatesThread::_announce(std::int64_t last, std::int64_t now,
                                                    const check_time& at) {
    const std::int64_t next = now + GetNextCheckTime(at, now);
    target_.Notify(BuildCheckUpdateTimeNotice(last, next), false);
    return next;
}

template <typename Step>
void CCheckFirmwareUpdatesThread::_guarded(Step&& step) {
    try {
        step();
    } catch (const std::exception& e) {
        if (logger_)
            logger_->Warning(kLogLevel,
                             "Zuv::Service::CCheckFirmwareUpdatesThread::_thread_fn() - %s",
                             e.what());
    } catch (...) {
        if (logger_)
            logger_->Warning(kLogLevel,
                             "Zuv::Service::CCheckFirmwareUpdatesThread::_thread_fn() - failed");
    }
}

void CCheckFirmwareUpdatesThread::_thread_fn() {
    platform::CrashHandlerThread crashReport;
    if (logger_)
        logger_->Trace(kLogLevel,
                       "Zuv::Service::CCheckFirmwareUpdatesThread::_thread_fn() - started");
    _guarded([this] { _announce_start(); });
    while (!stop_.Wait(timing_.tick)) {
        _guarded([this] { _tick(); });
        if (timing_.afterTick) timing_.afterTick();
    }
}

void CCheckFirmwareUpdatesThread::_announce_start() {
    const CheckClockReading reading = _read_clock();
    _wall_clock_set(reading);
    const agent_options options = target_.Options();
    if (!options.check_firmware_updates_enabled) return;
    dueFor_ = options.check_firmware_updates_time;
    due_ = _announce(target_.LastCheckTime(), reading.wall, dueFor_);
}

void CCheckFirmwareUpdatesThread::_tick() {
    const CheckClockReading reading = _read_clock();
    const std::int64_t set = _wall_clock_set(reading);
    const agent_options options = target_.Options();
    if (!options.check_firmware_updates_enabled) {
        due_.reset();
        return;
    }
    const std::int64_t now = reading.wall;
    const check_time at = options.check_firmware_updates_time;
    // Newly enabled or moved: the next occurrence of the configured time.
    if (!due_ || !(at == dueFor_)) {
        dueFor_ = at;
        due_ = now + GetNextCheckTime(at, now);
        return;
    }
    if (set != 0) {
        const std::int64_t moved = NearestShowing(at, *due_ + set);
        // The due check carries the seconds of the time it was counted from.
        if (moved / 60 != *due_ / 60) {
            due_ = moved;
            if (now < moved)
                target_.Notify(BuildCheckUpdateTimeNotice(target_.LastCheckTime(), moved), false);
        }
    }
    if (now < *due_) return;
    // Today's check is spent even when it fails: the next one is tomorrow's,
    // not a new try at every tick.
    due_ = now + GetNextCheckTime(at, now);
    target_.CheckUpdate(true);
    due_ = _announce(now, _now(), at);
    target_.SetLastCheckTime(now);
}

}  // namespace Zuv::Service
