// Reads a device's information and its object registry and reports them to
// the service object: the start of every check and update of a device. The
// report carries the task's trace, with the device's own output in it.
#pragma once

#include <memory>
#include <string>

#include "agent/tasks/OnDeviceTask.h"
#include "agent/tasks/TaskTrace.h"

namespace Praxo {

class CTaskGetDeviceInfo final : public COnDeviceTask {
public:
    // kind: the notice kind to report (device information, or for an update pass).
    CTaskGetDeviceInfo(std::wstring device, Nvx::Hw::CPraxoAdapter* adapter, int kind,
                       IOnDeviceTaskNotice* sink, const DeviceTaskSettings& settings = {});

private:
    void _run(const Zuv::StopHandles& stops) override;
    void _report_abort(const std::wstring& reason) override;
    // The notice of what was read, or null when a stop came first.
    std::unique_ptr<Zuv::Service::device_info_notice> ReadDevice(const Zuv::StopHandles& stops);
    std::unique_ptr<Zuv::Service::device_info_notice> ErrorNotice(const std::wstring& description);

    CTaskTrace trace_;
    int kind_;
};

}  // namespace Praxo
