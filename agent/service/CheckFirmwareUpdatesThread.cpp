#include "agent/service/CheckFirmwareUpdatesThread.h"

#include <exception>

#include "agent/service/ServiceAdapter.h"
#include "foundation/Logger.h"
#include "platform/CrashHandler.h"
#include "shared_messages/Notifications.h"

namespace Zuv::Service {

CCheckFirmwareUpdatesThread::CCheckFirmwareUpdatesThread(CServiceAdapter* service,
                                                         ZR480::Greyfin::ILogClient* logger,
                                                         CheckThreadTiming timing)
    : service_(service), logger_(logger), timing_(std::move(timing)) {}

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

std::int64_t CCheckFirmwareUpdatesThread::_now() const {
    if (timing_.now) return timing_.now();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t CCheckFirmwareUpdatesThread::_announce(std::int64_t last, std::int64_t now,
                                                    const check_time& at) {
    const std::int64_t next = now + GetNextCheckTime(at, now);
    service_->Notify(BuildCheckUpdateTimeNotice(last, next), false);
    return next;
}

void CCheckFirmwareUpdatesThread::_thread_fn() {
    platform::CrashHandlerThread crashReport;
    try {
        if (logger_)
            logger_->Trace(kLogLevel,
                           "Zuv::Service::CCheckFirmwareUpdatesThread::_thread_fn() - started");
        CAgentOptions& options = service_->Options();
        if (options.Get().check_firmware_updates_enabled) {
            dueFor_ = options.GetCheckTime();
            due_ = _announce(service_->LastCheckTime(), _now(), dueFor_);
        }
        while (!stop_.Wait(timing_.tick)) {
            _tick();
            if (timing_.afterTick) timing_.afterTick();
        }
    } catch (const std::exception& e) {
        if (logger_)
            logger_->Warning(kLogLevel,
                             "Zuv::Service::CCheckFirmwareUpdatesThread::_thread_fn() - %s",
                             e.what());
    }
}

void CCheckFirmwareUpdatesThread::_tick() {
    const agent_options options = service_->Options().Get();
    if (!options.check_firmware_updates_enabled) {
        due_.reset();
        return;
    }
    const std::int64_t now = _now();
    const check_time at = options.check_firmware_updates_time;
    // Newly enabled or moved: the next occurrence of the configured time.
    if (!due_ || !(at == dueFor_)) {
        dueFor_ = at;
        due_ = now + GetNextCheckTime(at, now);
        return;
    }
    if (now < *due_) return;
    service_->CheckUpdate(true);
    due_ = _announce(now, _now(), at);
    service_->SetLastCheckTime(now);
}

}  // namespace Zuv::Service
