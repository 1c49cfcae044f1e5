// Passes one request of an outside client (addressed by the device's UIN) to
// the device over the raw channel and hands back the device's answer. The
// caller waits for the done event and then reads the reply.
#pragma once

#include <string>

#include "agent/tasks/OnDeviceTask.h"
#include "foundation/Logger.h"
#include "platform/Event.h"

namespace Praxo {

class CTaskNvxCommand final : public COnDeviceTask {
public:
    // done (may be null: nobody waits) is set when the task has ended, run or
    // dropped; reply (may be null) receives the answer only when there is one.
    CTaskNvxCommand(std::wstring device, Nvx::Hw::CPraxoAdapter* adapter, std::string request,
                    ZR480::Greyfin::ILogClient* logger, platform::Event* done, std::string* reply,
                    const DeviceTaskSettings& settings = {});

private:
    void _run(const Zuv::StopHandles& stops) override;
    void _report_abort(const std::wstring& reason) override;
    void _finish();

    std::string request_;
    platform::Event* done_;
    std::string* reply_;
};

}  // namespace Praxo
