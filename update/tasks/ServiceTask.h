// The base of the server tasks: the notice sink, and the one rule every
// queued task keeps: it reports exactly one end, its own, or a failure end
// when its work raised or the queue dropped it unrun, so that the service
// object never waits for an outcome in vain.
#pragma once

#include <atomic>
#include <string>

#include "agent/messaging/TaskQueue.h"
#include "agent/notices/TaskNotice.h"
#include "update/server_client/RequestCancel.h"

namespace Zuv::Service {

// The end of a task that was given no firmware information source.
inline constexpr wchar_t kTextNoInfoSource[] = L"Не задан источник сведений о прошивке.";

class CServiceTask : public Zuv::ITaskQueueItem {
public:
    static constexpr unsigned kLogLevel = 88;

    void Run(const Zuv::StopHandles& stops) final;
    bool IsAutoDelete() final { return true; }
    void OnDropped() final;

    // Whether the task has reported its end.
    bool HasEnded() const { return ended_; }

protected:
    explicit CServiceTask(IServiceTaskNotice* sink) : sink_(sink) {}

    // The task's own work.
    virtual void _run(const Zuv::StopHandles& stops) = 0;
    // Abandons a server request once a stop handle is set (the agent quits),
    // so that no slow server holds the queue's worker. Valid while `stops` is.
    static RequestCancel CancelOnStop(const Zuv::StopHandles& stops) {
        return [&stops] { return Zuv::IsStopRequested(stops); };
    }
    // Reports the task's failure end with `reason` as the error's description.
    virtual void _report_abort(const std::wstring& reason) = 0;

    // Hands a notice to the sink (when both are set); whatever the sink raises
    // is dropped: the receiver's trouble is not the task's.
    void Notify(const task_notice* notice);
    // A notification text for the utility, sent on this thread.
    void NotifyText(const std::string& text);
    // The end notice or end text; each marks the task as ended, and a second
    // end is refused.
    void NotifyEnd(const task_notice& notice);
    void NotifyTextEnd(const std::string& text);
    // Marks an end that sends nothing; false when already ended.
    bool MarkEnded();

    IServiceTaskNotice* sink_;

private:
    std::atomic<bool> ended_{false};
};

}  // namespace Zuv::Service
