// The update check of one device: asks the update server (through the
// firmware information source) which of the device's objects are out of date
// and reports a begin notice at once and an end notice with the result, the
// server's reply, any error and the ids of the objects to update.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/notices/DeviceState.h"
#include "update/tasks/ServiceTask.h"

namespace ZR480::Greyfin {
class ILogClient;
}

namespace Zuv::Service {

class CFirmwareInfoSource;

class CTaskCheckFirmwareUpdate final : public CServiceTask {
public:
    // source, sink and logger are not owned; noticeKind is kNoticeCheck or
    // kNoticeCheckForUpdate and goes into both notices.
    CTaskCheckFirmwareUpdate(CFirmwareInfoSource* source, std::wstring deviceName,
                             device_state state, int noticeKind, IServiceTaskNotice* sink,
                             ZR480::Greyfin::ILogClient* logger);

    std::unique_ptr<check_notice> _make_begin_notice() const;
    // failed: the check could not be made (the error part tells why).
    std::unique_ptr<check_notice> _make_end_notice(int state, const getinfo_response& reply,
                                                   const error_info& error,
                                                   const std::vector<uint32_t>& ids,
                                                   bool failed) const;

private:
    void _run(const Zuv::StopHandles& stops) override;
    void _report_abort(const std::wstring& reason) override;

    std::unique_ptr<check_notice> _make_notice(int phase, int state, getinfo_response reply,
                                               const error_info& error,
                                               const std::vector<uint32_t>& ids, bool failed) const;

    CFirmwareInfoSource* source_;
    std::wstring deviceName_;
    device_state state_;
    int noticeKind_;
    ZR480::Greyfin::ILogClient* logger_;
};

}  // namespace Zuv::Service
