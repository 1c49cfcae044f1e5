/*
 * Posts one report as XML and turns the outcome into the answer its origin calls for. report_.nvx
 * picks the route: when set, a failure goes out as an error message and a success is silent;
 * otherwise both outcomes are answered with a result_notice. A request given up for a stop gets no
 * answer from here.
 */
#include "update/tasks/FwUpdateReportTask.h"

#include "foundation/Logger.h"
#include "shared_messages/Notifications.h"
#include "update/server_client/Translate.h"
#include "update/server_client/UpdateServerClient.h"

namespace Zuv::Service {

CTaskFwUpdateReport::CTaskFwUpdateReport(std::wstring serverAddress, fw_update_report report,
                                         IServiceTaskNotice* sink,
                                         ZR480::Greyfin::ILogClient* logger)
    : CServiceTask(sink),
      serverAddress_(std::move(serverAddress)),
      report_(std::move(report)),
      logger_(logger) {}

void CTaskFwUpdateReport::_run(const Zuv::StopHandles& stops) {
    _log("Zuv::Service::CTaskFwUpdateReport::Run() >>>");
    // Its destructor writes the closing log line on all the returns below and when an exception
    // leaves the function. Declared before client, it is destroyed after it.
    struct LeaveLine {
        CTaskFwUpdateReport* task;
        ~LeaveLine() {
            task->_log(
                "Zuv::Service::CTaskFwUpdateReport::Run::boost_se_guard_t_13::boost_se_body() <<<");
        }
    } leave{this};

    CUpdateServerClient client(serverAddress_, L"");
    request_error error;
    std::string reply;
    // Success is Post returning true; the reply's content is not looked at.
    if (!client.Post(report_.ToXml(), L"getinfo.aspx", error, reply, CancelOnStop(stops))) {
        if (Zuv::IsStopRequested(stops)) return;  // abandoned: ends as stopped
        _notify_error(Translate(L"Не удалось отправить результат обновления прошивки на сервер"),
                      error);
        _log("Zuv::Service::CTaskFwUpdateReport::Run() - failed to send request to server");
        return;
    }
    _notify_ok();
}

void CTaskFwUpdateReport::_report_abort(const std::wstring& reason) {
    _notify(Translate(L"Не удалось отправить результат обновления прошивки на сервер"),
            error_info(0, kCategoryServer, reason));
}

// Handles failures only. The message reaches just the nvx form; the other answer carries the error
// alone.
void CTaskFwUpdateReport::_notify(const std::wstring& message, const error_info& error) {
    if (report_.nvx) {
        NotifyTextEnd(BuildErrorMessageNotice(message, error));
        return;
    }
    result_notice answer;
    answer.result = false;
    answer.error = error;
    NotifyTextEnd(BuildAddOtherDeviceNotice(answer));
}

void CTaskFwUpdateReport::_notify_error(const std::wstring& message, const request_error& error) {
    _notify(message, error_info(error.code, kCategoryServer, error.message));
}

void CTaskFwUpdateReport::_notify_ok() {
    if (report_.nvx) {
        // Stands in for the end notice that this branch does not send.
        MarkEnded();  // a report of the own family is not answered
        return;
    }
    result_notice answer;
    answer.result = true;
    answer.error = error_info(0, kCategoryDevice, L"");
    NotifyTextEnd(BuildAddOtherDeviceNotice(answer));
}

void CTaskFwUpdateReport::_log(const char* line) {
    // The line is passed as an argument and not as the format, so a percent sign in it is printed
    // as it is.
    if (logger_) logger_->Trace(kLogLevel, "%s", line);
}

}  // namespace Zuv::Service
