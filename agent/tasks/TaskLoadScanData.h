// Collects the banknote scans of a device into a scan-session folder: the
// session's description beside one file per scan, each stored scan reported
// to the utility, and one final report however the task ends. A device with
// one detector is polled for new scans until the task is stopped; a batch
// device is read once. While the task runs it holds the session folder's
// load lock, so that the upload leaves a session alone while it still grows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent/tasks/OnDeviceTask.h"
#include "platform/Event.h"
#include "shared_messages/SessionData.h"

namespace Praxo {

class CTaskLoadScanData final : public COnDeviceTask {
public:
    // sessionStop, when given, ends this load alone: the queue and the tasks
    // waiting behind it go on.
    CTaskLoadScanData(std::wstring device, Nvx::Hw::CPraxoAdapter* adapter,
                      const Zuv::Service::session_data& session, IOnDeviceTaskNotice* sink,
                      const DeviceTaskSettings& settings = {},
                      std::shared_ptr<platform::Event> sessionStop = nullptr);

private:
    void _run(const Zuv::StopHandles& stops) override;
    void _report_abort(const std::wstring& reason) override;
    // Reads scans until stopped, read once (batch device) or the device is gone;
    // the failure's description, empty when none.
    std::wstring Collect(const Zuv::StopHandles& stops, const std::filesystem::path& folder);
    void ReportProgress(int result, const std::wstring& failure);

    Zuv::Service::session_data session_;
    std::shared_ptr<platform::Event> sessionStop_;
    std::uint32_t stored_ = 0;
};

}  // namespace Praxo
