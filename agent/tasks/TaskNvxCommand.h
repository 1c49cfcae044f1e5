// Passes one request of an outside client (addressed by the device's UIN) to
// the device over the raw channel and hands back the device's answer. The
// caller waits for the done event and then reads the reply.
#pragma once

#include <atomic>
#include <string>

#include "agent/tasks/OnDeviceTask.h"
#include "foundation/Logger.h"
#include "platform/Event.h"

namespace Praxo {

class CTaskNvxCommand final : public COnDeviceTask {
public:
    // done (may be null: nobody waits) is set when the task has ended, run or
    // dropped; reply (may be null) receives the answer only when there is one.
    // claim (may be null: nobody gives up) is taken once: by the task when it
    // has the device link and is about to send, or by a waiter that gives up
    // before; a task that finds it taken ends without touching the device,
    // while one that took it finishes its exchange.
    CTaskNvxCommand(std::wstring device, Nvx::Hw::CPraxoAdapter* adapter, std::string request,
                    ZR480::Greyfin::ILogClient* logger, platform::Event* done, std::string* reply,
                    const DeviceTaskSettings& settings = {}, std::atomic<bool>* claim = nullptr);

private:
    void _run(const Zuv::StopHandles& stops) override;
    void _report_abort(const std::wstring& reason) override;
    void _finish();

    std::string request_;
    platform::Event* done_;
    std::string* reply_;
    std::atomic<bool>* claim_;
};

}  // namespace Praxo
