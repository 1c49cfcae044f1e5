// The agent's task queues: every piece of device or update-server work is a
// task object pushed onto a queue and run later, one at a time and in push
// order, on the queue's worker thread. A task gets the queue's stop events and
// gives up as soon as one of them is set.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Event.h"

namespace Zuv {

// The stop events handed to a running task; set ones stay set (manual reset).
using StopHandles = std::vector<platform::Event*>;

class ITaskQueueItem {
public:
    virtual ~ITaskQueueItem() = default;
    // Does the work on the worker thread; gives up when a stop handle is set.
    virtual void Run(const StopHandles& stops) = 0;
    // Whether the queue deletes the item after running it, or when it drops it unrun.
    virtual bool IsAutoDelete() = 0;
    // Called when the queue drops the item without running it, before any
    // deletion, so that whoever waits for the item's outcome can stop waiting.
    virtual void OnDropped() {}
};

// The stop list as items for platform::WaitAny, in the same order; a null
// entry becomes an item that never fires.
std::vector<platform::Waitable> ToWaitables(const StopHandles& stops);

// Polls the stop list without waiting and without changing any event: true
// when one of them is set. Null entries never count as set; an empty list is false.
bool IsStopRequested(const StopHandles& stops);

struct TaskQueueTiming {
    // How long Push waits for a new worker to report that it runs.
    std::chrono::milliseconds workerStartWait{2000};
};

class CTaskQueue {
public:
    explicit CTaskQueue(TaskQueueTiming timing = {});
    // Close.
    ~CTaskQueue();
    CTaskQueue(const CTaskQueue&) = delete;
    CTaskQueue& operator=(const CTaskQueue&) = delete;

    // The owner's stop event (not owned; null for none). Only workers started
    // after this call watch it.
    void SetExternalStop(platform::Event* stop);
    // Queues the item (a null one is ignored) and starts a worker when none
    // runs. The queue owns an auto-delete item from here on. A closed queue
    // drops the item at once, on the calling thread.
    void Push(ITaskQueueItem* item);
    // Abandons the current work: the running task sees its stop list set, the
    // waiting ones are dropped and the worker ends. The next Push starts afresh.
    void StopWorker();
    bool IsWorkerRunning();
    // Ends the queue for good: the running task sees its stop list set and is
    // waited for, and the waiting tasks are dropped, as is every task pushed
    // from now on. For the owner's shutdown, before anything the tasks use goes.
    void Close();

private:
    void Start();
    void WorkerMain();
    // Takes every waiting item out (with the lock held) for DropItems.
    std::deque<ITaskQueueItem*> TakeAll();
    static void DropItems(std::deque<ITaskQueueItem*>& items);
    static void RunItem(ITaskQueueItem* item, const StopHandles& stops);

    const TaskQueueTiming timing_;
    platform::Event* externalStop_ = nullptr;
    platform::Event ownStop_{platform::Event::Mode::ManualReset, false};
    platform::Event started_{platform::Event::Mode::ManualReset, false};
    platform::Event notRunning_{platform::Event::Mode::ManualReset, true};
    platform::Event notEmpty_{platform::Event::Mode::ManualReset, false};
    std::thread worker_;
    std::deque<ITaskQueueItem*> items_;
    bool closing_ = false;  // set by Close
    std::mutex lock_;
};

}  // namespace Zuv
