/*
 * Runs queued tasks one after another on a worker thread that is started on demand. Push adds an
 * item under lock_ and starts the worker if none runs; the worker takes items until a stop fires,
 * then drops what is left. lock_ keeps the not-empty event in step with the queue and decides
 * whether a new item falls to the ending worker or to a new one.
 */
#include "agent/messaging/TaskQueue.h"

#include <exception>
#include <system_error>

#include "foundation/Logger.h"
#include "platform/CrashHandler.h"
#include "platform/FreeMemory.h"

namespace Zuv {

namespace {

constexpr unsigned kLogLevel = 88;

}  // namespace

// A null stop keeps its place as an empty waitable, so the fired index also fits `stops`: with {a,
// null, b}, b answers as 2.
std::vector<platform::Waitable> ToWaitables(const StopHandles& stops) {
    std::vector<platform::Waitable> items;
    items.reserve(stops.size());
    for (platform::Event* stop : stops) {
        items.push_back(stop ? platform::Waitable(*stop) : platform::Waitable::None());
    }
    return items;
}

bool IsStopRequested(const StopHandles& stops) {
    if (stops.empty()) return false;
    const int index = platform::WaitAny(ToWaitables(stops), std::chrono::milliseconds(0));
    return index >= 0 && stops[static_cast<size_t>(index)] != nullptr;
}

CTaskQueue::CTaskQueue(TaskQueueTiming timing) : timing_(timing) {}

CTaskQueue::~CTaskQueue() { Close(); }

void CTaskQueue::Close() {
    std::thread worker;
    {
        std::lock_guard<std::mutex> guard(lock_);
        closing_ = true;
        ownStop_.Set();
        // Moved out so that the join happens without lock_, which the worker needs to finish. A
        // task must not close its own queue, as a thread cannot join itself.
        worker = std::move(worker_);
    }
    // The running task sees the stop; tasks and storage stay valid until it has returned.
    if (worker.joinable()) worker.join();
    std::deque<ITaskQueueItem*> left;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Finds items when no worker took them, for example after a failed start.
        left = TakeAll();
    }
    DropItems(left);
}

void CTaskQueue::SetExternalStop(platform::Event* stop) {
    std::lock_guard<std::mutex> guard(lock_);
    // The worker reads this once as it starts, so a change reaches only the next worker. The event
    // must outlive the worker using it.
    externalStop_ = stop;
}

void CTaskQueue::Push(ITaskQueueItem* item) {
    if (!item) return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!closing_) {
            items_.push_back(item);
            notEmpty_.Set();
            if (notRunning_.IsSet()) Start();
            return;
        }
    }
    // Outside the lock: the dropped task's report may push onto this queue again.
    std::deque<ITaskQueueItem*> dropped{item};
    DropItems(dropped);
}

void CTaskQueue::StopWorker() {
    std::lock_guard<std::mutex> guard(lock_);
    // The worker finishes its current task and drops the queued ones; a later Push starts a new
    // worker.
    if (!notRunning_.IsSet()) ownStop_.Set();
}

bool CTaskQueue::IsWorkerRunning() {
    std::lock_guard<std::mutex> guard(lock_);
    return !notRunning_.IsSet();
}

void CTaskQueue::Start() {
    // Clears an earlier StopWorker, which would otherwise end the new worker before its first
    // task.
    ownStop_.Reset();
    started_.Reset();
    // The previous worker has set not-running as its last step under the lock,
    // so it has finished or is about to return.
    if (worker_.joinable()) worker_.join();
    notRunning_.Reset();
    try {
        worker_ = std::thread(&CTaskQueue::WorkerMain, this);
    } catch (const std::system_error& e) {
        // The item stays queued, and the next Push tries to start a worker again.
        notRunning_.Set();
        ZR480::Greyfin::Logger().Warning(
            kLogLevel, "Zuv::CTaskQueue::Start() - cannot start the worker: %s", e.what());
        return;
    }
    if (!started_.Wait(timing_.workerStartWait)) {
        ZR480::Greyfin::Logger().Warning(
            kLogLevel, "Zuv::CTaskQueue::Start() - the worker has not started in time");
    }
}

void CTaskQueue::WorkerMain() {
    platform::CrashHandlerThread crashReport;
    // Must come before the first use of lock_: Push still holds it while Start waits for this
    // event, so the wait would run out.
    started_.Set();
    platform::Event* externalStop;
    {
        std::lock_guard<std::mutex> guard(lock_);
        externalStop = externalStop_;
    }
    // A stop outranks waiting work: WaitAny answers the lowest signalled index.
    std::vector<platform::Waitable> waitList{ownStop_};
    if (externalStop) waitList.emplace_back(*externalStop);
    waitList.emplace_back(notEmpty_);
    // 2 with an external stop, 1 without.
    const int notEmptyIndex = static_cast<int>(waitList.size()) - 1;
    StopHandles stops;
    // Tasks see the external stop first, the reverse of the wait list.
    if (externalStop) stops.push_back(externalStop);
    stops.push_back(&ownStop_);

    int fired = platform::WaitAny(waitList, std::chrono::milliseconds(0));
    for (;;) {
        if (fired == platform::kWaitFailed) {
            ZR480::Greyfin::Logger().Warning(kLogLevel,
                                             "Zuv::CTaskQueue - the worker's wait failed");
            break;
        }
        if (fired >= 0 && fired != notEmptyIndex) break;
        if (fired == notEmptyIndex) {
            ITaskQueueItem* item = nullptr;
            {
                std::lock_guard<std::mutex> guard(lock_);
                if (!items_.empty()) {
                    item = items_.front();
                    items_.pop_front();
                }
                // Reset only once the queue is empty, so the next wait returns at once while items
                // remain.
                if (items_.empty()) notEmpty_.Reset();
            }
            if (item) {
                RunItem(item, stops);
                // The queue may now sit idle for days: give back what the task freed.
                bool idle;
                {
                    std::lock_guard<std::mutex> guard(lock_);
                    idle = items_.empty();
                }
                if (idle) platform::ReleaseFreeMemory();
            }
        }
        // Waiting again after each single item lets a stop set during a task take effect before
        // the next one.
        fired = platform::WaitAny(waitList, platform::kInfinite);
    }

    // Items pushed while the dropped ones are being released are dropped too;
    // one pushed after not-running is set starts a new worker.
    for (;;) {
        std::deque<ITaskQueueItem*> dropped;
        {
            std::lock_guard<std::mutex> guard(lock_);
            dropped = TakeAll();
            if (dropped.empty()) {
                // Set under the same lock as the emptiness check. Otherwise an item pushed in
                // between would find a worker marked as running and be left in the queue with
                // nobody to take it.
                notRunning_.Set();
                return;
            }
        }
        DropItems(dropped);
    }
}

// The caller holds lock_, so the queue and its event change together.
std::deque<ITaskQueueItem*> CTaskQueue::TakeAll() {
    std::deque<ITaskQueueItem*> taken;
    taken.swap(items_);
    notEmpty_.Reset();
    return taken;
}

void CTaskQueue::DropItems(std::deque<ITaskQueueItem*>& items) {
    for (ITaskQueueItem* item : items) {
        // Caught per item, so one failure does not keep the others from being dropped.
        try {
            item->OnDropped();
            if (item->IsAutoDelete()) delete item;
        } catch (const std::exception& e) {
            ZR480::Greyfin::Logger().Warning(
                kLogLevel, "Zuv::CTaskQueue - dropping a task failed: %s", e.what());
        } catch (...) {
            ZR480::Greyfin::Logger().Warning(kLogLevel, "Zuv::CTaskQueue - dropping a task failed");
        }
    }
    items.clear();
}

void CTaskQueue::RunItem(ITaskQueueItem* item, const StopHandles& stops) {
    // A failing task must not take the agent down with it: log and go on with the next one.
    try {
        item->Run(stops);
    } catch (const std::exception& e) {
        ZR480::Greyfin::Logger().Warning(kLogLevel, "Zuv::CTaskQueue - a task failed: %s",
                                         e.what());
    } catch (...) {
        ZR480::Greyfin::Logger().Warning(kLogLevel,
                                         "Zuv::CTaskQueue - a task failed with an unknown error");
    }
    try {
        // Asked after Run, and also when Run has thrown, so a failed task is released like a
        // finished one.
        if (item->IsAutoDelete()) delete item;
    } catch (...) {
        ZR480::Greyfin::Logger().Warning(kLogLevel,
                                         "Zuv::CTaskQueue - a task could not be released");
    }
}

}  // namespace Zuv
