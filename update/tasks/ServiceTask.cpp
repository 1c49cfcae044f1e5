/*
 * Runs a queued task's work and sees that it closes with one end, however the work finishes. The
 * shared flag is ended_: the end helpers claim it through MarkEnded before sending, and Run and
 * OnDropped read it to decide whether _report_abort is still due. Exceptions from the work, the
 * abort report and the sink are caught here.
 */
#include "update/tasks/ServiceTask.h"

#include <exception>

#include "agent/tasks/OnDeviceTask.h"
#include "foundation/Logger.h"
#include "foundation/TextUtils.h"
#include "update/server_client/Translate.h"

namespace Zuv::Service {

void CServiceTask::Run(const Zuv::StopHandles& stops) {
    std::wstring failure;
    try {
        _run(stops);
    } catch (const std::exception& e) {
        ZR480::Greyfin::Logger().Warning(
            kLogLevel, "Zuv::Service::CServiceTask::Run() - task failed: %s", e.what());
        failure = Translate(Praxo::kTextTaskFailed) + ZR480::Utilities::FromUtf8(e.what());
    } catch (...) {
        ZR480::Greyfin::Logger().Warning(kLogLevel,
                                         "Zuv::Service::CServiceTask::Run() - task failed");
        failure = Translate(Praxo::kTextTaskFailed);
    }
    try {
        // Work that returned without an end gets the stopped text; work that raised gets its
        // failure text. An exception after the end was sent is only logged.
        if (!ended_) _report_abort(failure.empty() ? Translate(Praxo::kTextTaskStopped) : failure);
    } catch (...) {
        ZR480::Greyfin::Logger().Warning(
            kLogLevel, "Zuv::Service::CServiceTask::Run() - the task's end failed");
    }
}

void CServiceTask::OnDropped() {
    try {
        if (!ended_) _report_abort(Translate(Praxo::kTextTaskStopped));
    } catch (...) {
        ZR480::Greyfin::Logger().Warning(
            kLogLevel, "Zuv::Service::CServiceTask::OnDropped() - the task's end failed");
    }
}

void CServiceTask::Notify(const task_notice* notice) {
    if (!sink_ || !notice) return;
    try {
        sink_->OnServiceTaskNotice(notice);
    } catch (...) {
    }
}

void CServiceTask::NotifyText(const std::string& text) {
    if (!sink_) return;
    try {
        sink_->Notify(text, false);
    } catch (...) {
    }
}

void CServiceTask::NotifyEnd(const task_notice& notice) {
    if (MarkEnded()) Notify(&notice);
}

void CServiceTask::NotifyTextEnd(const std::string& text) {
    if (MarkEnded()) NotifyText(text);
}

bool CServiceTask::MarkEnded() {
    // exchange tests and sets in one step, so of two racing callers just one goes on to send.
    if (ended_.exchange(true)) {
        ZR480::Greyfin::Logger().Warning(
            kLogLevel, "Zuv::Service::CServiceTask - a second end of the task was refused");
        return false;
    }
    return true;
}

}  // namespace Zuv::Service
