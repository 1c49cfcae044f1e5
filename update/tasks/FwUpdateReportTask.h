// The firmware-update report: posts a device's update result to the update
// server and, for a device of another make (the utility's "add_other_device"
// request), answers the utility whether the server took it.
#pragma once

#include <string>

#include "shared_messages/ErrorInfo.h"
#include "update/server_client/FwUpdateReport.h"
#include "update/server_client/RequestError.h"
#include "update/tasks/ServiceTask.h"

namespace ZR480::Greyfin {
class ILogClient;
}

namespace Zuv::Service {

class CTaskFwUpdateReport final : public CServiceTask {
public:
    // sink and logger are not owned; without a logger nothing is logged.
    CTaskFwUpdateReport(std::wstring serverAddress, fw_update_report report,
                        IServiceTaskNotice* sink, ZR480::Greyfin::ILogClient* logger);

private:
    void _run(const Zuv::StopHandles& stops) override;
    void _report_abort(const std::wstring& reason) override;

    void _notify(const std::wstring& message, const error_info& error);
    void _notify_error(const std::wstring& message, const request_error& error);
    void _notify_ok();
    void _log(const char* line);

    std::wstring serverAddress_;
    fw_update_report report_;
    ZR480::Greyfin::ILogClient* logger_;
};

}  // namespace Zuv::Service
