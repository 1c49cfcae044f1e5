// The trace upload: sends a device's accumulated log to the update server as
// one trace block, together with the blocks an earlier failed upload left in
// the backlog file. Runs on the device queue, so that two uploads never touch
// the backlog file at once. Nothing is reported: a failed post waits in the
// backlog for the next upload.
#pragma once

#include <string>

#include "update/tasks/ServiceTask.h"

namespace Zuv::Service {

class CTaskUploadDeviceLog final : public CServiceTask {
public:
    // The sink is kept, not used.
    CTaskUploadDeviceLog(std::wstring serverAddress, std::wstring portName, std::wstring uin,
                         std::wstring logText, std::wstring traceFilePath,
                         IServiceTaskNotice* sink);

private:
    void _run(const Zuv::StopHandles& stops) override;
    void _report_abort(const std::wstring& reason) override;

    std::wstring serverAddress_;
    std::wstring portName_;
    std::wstring uin_;
    std::wstring logText_;
    std::wstring traceFilePath_;
};

}  // namespace Zuv::Service
