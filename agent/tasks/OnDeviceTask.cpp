/*
 * Runs a device task's work under the link lock and turns the ways it can finish into one reported
 * end. Run calls the derived _run, closes a link that is still open and, when no end has been
 * marked, reports an abort; OnDropped makes the same report for a task that never ran. End notices
 * and end texts pass through _mark_ended, whose atomic flag lets only the first one out.
 */
#include "agent/tasks/OnDeviceTask.h"

#include <exception>

#include "foundation/Logger.h"
#include "foundation/TextUtils.h"
#include "update/server_client/Translate.h"

namespace Praxo {

using Zuv::Service::Translate;

COnDeviceTask::COnDeviceTask(std::wstring device, Nvx::Hw::CPraxoAdapter* adapter,
                             IOnDeviceTaskNotice* sink, const DeviceTaskSettings& settings)
    : device_(std::move(device)), sink_(sink), adapter_(adapter), settings_(settings) {}

void COnDeviceTask::Run(const Zuv::StopHandles& stops) {
    auto link = Nvx::Hw::CPraxoAdapter::LockLink();
    std::wstring failure;
    try {
        _run(stops);
    } catch (const std::exception& e) {
        ZR480::Greyfin::Logger().Warning(kLogLevel, "Praxo::COnDeviceTask::Run() - task failed: %s",
                                         e.what());
        failure = Translate(kTextTaskFailed) + ZR480::Utilities::FromUtf8(e.what());
    } catch (...) {
        ZR480::Greyfin::Logger().Warning(kLogLevel, "Praxo::COnDeviceTask::Run() - task failed");
        failure = Translate(kTextTaskFailed);
    }
    // Closing or reporting may throw as well, so they have a try block of their own. Work that
    // threw midway may have left the link open, hence the check here.
    try {
        if (adapter_ && adapter_->IsInitialized()) _close_link();
        // An empty failure means that _run returned without reporting an end, which is told as a
        // stop.
        if (!ended_) _report_abort(failure.empty() ? Translate(kTextTaskStopped) : failure);
    } catch (...) {
        ZR480::Greyfin::Logger().Warning(kLogLevel,
                                         "Praxo::COnDeviceTask::Run() - the task's end failed");
    }
}

void COnDeviceTask::OnDropped() {
    if (!ended_) _report_abort(Translate(kTextTaskStopped));
}

void COnDeviceTask::_notify(const Zuv::Service::task_notice* notice) {
    if (!sink_ || !notice) return;
    try {
        sink_->OnDeviceTaskNotice(notice);
    } catch (...) {
        // The receiver's trouble is not the task's; the task goes on.
    }
}

void COnDeviceTask::_notify_end(const Zuv::Service::task_notice& notice) {
    // Marked before sending: if the sink throws, the end still counts as reported and Run adds no
    // abort.
    if (!_mark_ended()) return;
    _notify(&notice);
}

bool COnDeviceTask::_notify_text(const std::string& text) {
    if (!sink_) return false;
    try {
        return sink_->Notify(text, false);
    } catch (...) {
        return false;
    }
}

bool COnDeviceTask::_notify_text_end(const std::string& text) {
    return _mark_ended() && _notify_text(text);
}

bool COnDeviceTask::_mark_ended() {
    // exchange sets the flag and returns its former value in one step, so of two threads ending
    // the task at once only one gets true.
    if (ended_.exchange(true)) {
        ZR480::Greyfin::Logger().Warning(
            kLogLevel, "Praxo::COnDeviceTask - a second end of the task was refused");
        return false;
    }
    return true;
}

bool COnDeviceTask::_close_link(bool log) { return adapter_ && adapter_->CloseNow(log); }

}  // namespace Praxo
