#include "update/tasks/UploadDeviceLogTask.h"

#include "update/server_client/UpdateServerClient.h"

namespace Zuv::Service {

CTaskUploadDeviceLog::CTaskUploadDeviceLog(std::wstring serverAddress, std::wstring portName,
                                           std::wstring uin, std::wstring logText,
                                           std::wstring traceFilePath, IServiceTaskNotice* sink)
    : CServiceTask(sink),
      serverAddress_(std::move(serverAddress)),
      portName_(std::move(portName)),
      uin_(std::move(uin)),
      logText_(std::move(logText)),
      traceFilePath_(std::move(traceFilePath)) {}

void CTaskUploadDeviceLog::_run(const Zuv::StopHandles& stops) {
    CUpdateServerClient client(serverAddress_, traceFilePath_);
    // A post cut short by a stop keeps the log in the backlog for later.
    client.AddTraceBlock(logText_, uin_, L"NONE", CancelOnStop(stops));
    MarkEnded();
}

// The upload reports nothing, neither its own end nor a failed one.
void CTaskUploadDeviceLog::_report_abort(const std::wstring&) { MarkEnded(); }

}  // namespace Zuv::Service
