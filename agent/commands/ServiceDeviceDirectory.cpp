/*
 * Forwards each directory call straight to the service object, so the directory keeps no device
 * data of its own and an answer reflects what the service knows at that moment.
 */
#include "agent/commands/ServiceDeviceDirectory.h"

#include "agent/service/ServiceAdapter.h"

namespace Zuv::Service {

std::wstring CServiceDeviceDirectory::FindPortByUin(const std::wstring& uin) {
    return service_._find_port_by_uin(uin);
}

bool CServiceDeviceDirectory::DeviceByPort(const std::wstring& port, device_state& out) {
    return service_._get_device_info_by_port(port, out);
}

void CServiceDeviceDirectory::PushDeviceTask(Zuv::ITaskQueueItem* task) {
    service_.DeviceQueue().Push(task);
}

Nvx::Hw::CPraxoAdapter* CServiceDeviceDirectory::Adapter() { return service_.Adapter(); }

}  // namespace Zuv::Service
