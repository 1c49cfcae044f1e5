#include "agent/tasks/TaskNvxCommand.h"

#include <atomic>

namespace Praxo {

namespace {

// The first request of the process sends the device's log output back to its
// UART and ends the immediate closes of the device tasks.
std::atomic<bool> g_firstRun{true};

}  // namespace

CTaskNvxCommand::CTaskNvxCommand(std::wstring device, Nvx::Hw::CPraxoAdapter* adapter,
                                 std::string request, ZR480::Greyfin::ILogClient*,
                                 platform::Event* done, std::string* reply,
                                 const DeviceTaskSettings& settings, std::atomic<bool>* claim)
    : COnDeviceTask(std::move(device), adapter, nullptr, settings),
      request_(std::move(request)),
      done_(done),
      reply_(reply),
      claim_(claim) {}

void CTaskNvxCommand::_run(const Zuv::StopHandles&) {
    // Its client was told it failed: sent now, the request would take effect
    // after all.
    if (claim_ && claim_->exchange(true)) {
        _finish();
        return;
    }
    if (g_firstRun.exchange(false)) {
        adapter_->_restore_uart_log();
        adapter_->SetCloseNowMode(false);
    }
    if (!adapter_->Init(device_, nullptr, false)) {
        _finish();
        return;
    }
    std::string answer;
    if (adapter_->ExecuteCommand(request_, answer) && reply_) *reply_ = std::move(answer);
    _close_link(false);
    _finish();
}

void CTaskNvxCommand::_report_abort(const std::wstring&) { _finish(); }

void CTaskNvxCommand::_finish() {
    if (_mark_ended() && done_) done_->Set();
}

}  // namespace Praxo
