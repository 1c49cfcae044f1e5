// A blocking step of a window (a web request, an unpacking) run off the UI
// thread, with its outcome applied on the UI thread. Cancelling never waits
// for the step: the step is told through its flag and ends on its own, and an
// outcome that comes after the cancel is dropped. Stopping tells the step the
// same way but keeps its outcome, for a window that must show how a step
// told to stop has ended. The steps run on the
// application's thread pool, which joins its threads when the program ends.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

class QObject;

namespace NvxUpdate {

class CBackgroundJob {
public:
    // Applied on the receiver's (UI) thread, unless the job was cancelled first.
    using Outcome = std::function<void()>;
    // Runs off the UI thread; `cancelled` turns true when the job is cancelled.
    // It reports its failures through its outcome and never throws.
    using Step = std::function<Outcome(const std::atomic<bool>& cancelled)>;

    explicit CBackgroundJob(QObject* receiver);
    // Cancels the running step.
    ~CBackgroundJob();
    CBackgroundJob(const CBackgroundJob&) = delete;
    CBackgroundJob& operator=(const CBackgroundJob&) = delete;

    // Starts `step`, cancelling a step still running from before.
    void Start(Step step);
    void Cancel();
    // Tells the running step to stop; its outcome is still applied.
    void Stop();

private:
    struct shared_state;

    QObject* receiver_;
    std::shared_ptr<shared_state> current_;
};

}  // namespace NvxUpdate
