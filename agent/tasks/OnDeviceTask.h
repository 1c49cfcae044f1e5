// The base of every device task: the device's port, the adapter, the notice
// sink and the rules all device tasks share. A task runs with the device
// link to itself, closes the link however its work ends and reports exactly
// one end: its own, or a failure end when its work raised or when the queue
// dropped it unrun, so that whoever waits for the outcome never waits in vain.
#pragma once

#include <atomic>
#include <string>

#include "agent/device/PraxoAdapter.h"
#include "agent/messaging/TaskQueue.h"
#include "agent/notices/TaskNotice.h"
#include "agent/tasks/DeviceTaskSettings.h"

namespace Praxo {

class COnDeviceTask : public Zuv::ITaskQueueItem {
public:
    static constexpr unsigned kLogLevel = 88;

    void Run(const Zuv::StopHandles& stops) final;
    bool IsAutoDelete() final { return autoDelete_; }
    void OnDropped() final;

    const std::wstring& Device() const { return device_; }
    // Whether the task has reported its end (or set its done event).
    bool HasEnded() const { return ended_; }

protected:
    COnDeviceTask(std::wstring device, Nvx::Hw::CPraxoAdapter* adapter, IOnDeviceTaskNotice* sink,
                  const DeviceTaskSettings& settings);

    // The task's own work, run with the device link held.
    virtual void _run(const Zuv::StopHandles& stops) = 0;
    // Reports the task's failure end with `reason` as the error's description.
    virtual void _report_abort(const std::wstring& reason) = 0;

    // Hands a notice to the sink (when both are set); whatever the sink raises is dropped.
    void _notify(const Zuv::Service::task_notice* notice);
    // A notification text on the way (not the end), on this thread.
    bool _notify_text(const std::string& text);
    // The end notice, and the end notification text; each marks the task as
    // ended, and a second end is refused.
    void _notify_end(const Zuv::Service::task_notice& notice);
    bool _notify_text_end(const std::string& text);
    // Marks an end that is not a notice (a done event); false when already ended.
    bool _mark_ended();
    // Closes the link as the device tasks do: the immediate close in the
    // adapter's close-now mode, else Close with its log lines.
    bool _close_link(bool log = true);

    std::wstring device_;
    IOnDeviceTaskNotice* sink_;
    bool autoDelete_ = true;
    Nvx::Hw::CPraxoAdapter* adapter_;
    DeviceTaskSettings settings_;

private:
    std::atomic<bool> ended_{false};
};

// User texts of the ends that every device task may report.
inline constexpr wchar_t kTextTaskStopped[] = L"Операция прервана.";
inline constexpr wchar_t kTextTaskFailed[] = L"Внутренняя ошибка задачи: ";
inline constexpr wchar_t kTextDeviceDisconnected[] = L"Устройство отключено";

}  // namespace Praxo
