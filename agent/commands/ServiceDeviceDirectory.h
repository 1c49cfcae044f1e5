// The device pipes' view of the service object: the look-ups by UIN and by
// port, the device queue and the adapter, and nothing else.
#pragma once

#include "agent/pipes/DevicePipes.h"

namespace Zuv::Service {

class CServiceAdapter;

class CServiceDeviceDirectory final : public IDeviceDirectory {
public:
    // service is not owned and must outlive the directory.
    explicit CServiceDeviceDirectory(CServiceAdapter& service) : service_(service) {}

    std::wstring FindPortByUin(const std::wstring& uin) override;
    bool DeviceByPort(const std::wstring& port, device_state& out) override;
    void PushDeviceTask(Zuv::ITaskQueueItem* task) override;
    Nvx::Hw::CPraxoAdapter* Adapter() override;

private:
    CServiceAdapter& service_;
};

}  // namespace Zuv::Service
