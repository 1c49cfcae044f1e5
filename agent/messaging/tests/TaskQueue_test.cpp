#include "agent/messaging/TaskQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "RecordingLog.h"

using namespace std::chrono_literals;
using platform::Event;

namespace {

// What happened to the tasks of one test, shared by the tasks and the test.
struct Journal {
    std::mutex mutex;
    std::vector<int> ran;
    std::vector<std::thread::id> threads;
    std::vector<int> deleted;
    std::vector<int> dropped;
    Event allDone;
    int expected = 0;

    void Ran(int id) {
        std::lock_guard<std::mutex> guard(mutex);
        ran.push_back(id);
        threads.push_back(std::this_thread::get_id());
        if (static_cast<int>(ran.size()) == expected) allDone.Set();
    }
    template <typename T>
    std::vector<T> Copy(const std::vector<T>& list) {
        std::lock_guard<std::mutex> guard(mutex);
        return list;
    }
};

class Task : public Zuv::ITaskQueueItem {
public:
    Task(Journal& journal, int id, bool autoDelete = true,
         std::function<void(const Zuv::StopHandles&)> body = {})
        : journal_(journal), id_(id), autoDelete_(autoDelete), body_(std::move(body)) {}
    ~Task() override {
        std::lock_guard<std::mutex> guard(journal_.mutex);
        journal_.deleted.push_back(id_);
    }
    void Run(const Zuv::StopHandles& stops) override {
        if (body_) body_(stops);
        journal_.Ran(id_);
    }
    bool IsAutoDelete() override { return autoDelete_; }
    void OnDropped() override {
        std::lock_guard<std::mutex> guard(journal_.mutex);
        journal_.dropped.push_back(id_);
    }

private:
    Journal& journal_;
    int id_;
    bool autoDelete_;
    std::function<void(const Zuv::StopHandles&)> body_;
};

void WaitUntilIdle(Zuv::CTaskQueue& queue) {
    for (int i = 0; i < 2000 && queue.IsWorkerRunning(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(queue.IsWorkerRunning());
}

TEST(TaskQueueTest, RunsTasksInPushOrderOnOneWorker) {
    Journal journal;
    journal.expected = 3;
    Event gate;
    Zuv::CTaskQueue queue;
    queue.Push(new Task(journal, 1, true, [&](const Zuv::StopHandles&) { gate.Wait(); }));
    queue.Push(new Task(journal, 2));
    queue.Push(nullptr);
    queue.Push(new Task(journal, 3));
    gate.Set();
    ASSERT_TRUE(journal.allDone.Wait(5000ms));
    EXPECT_EQ(journal.Copy(journal.ran), (std::vector<int>{1, 2, 3}));
    auto threads = journal.Copy(journal.threads);
    EXPECT_EQ(threads[0], threads[1]);
    EXPECT_EQ(threads[1], threads[2]);
    EXPECT_NE(threads[0], std::this_thread::get_id());
}

TEST(TaskQueueTest, StopDuringARunDropsTheWaitingTasks) {
    Journal journal;
    Event ownerStop;
    Event running;
    Event taskDone;
    bool sawStop = false;
    Zuv::CTaskQueue queue;
    queue.SetExternalStop(&ownerStop);
    queue.Push(new Task(journal, 1, true, [&](const Zuv::StopHandles& stops) {
        running.Set();
        platform::WaitAny(Zuv::ToWaitables(stops), 5000ms);
        sawStop = Zuv::IsStopRequested(stops) && Zuv::IsStopRequested(stops);  // stays set
        taskDone.Set();
    }));
    ASSERT_TRUE(running.Wait(5000ms));
    auto* kept = new Task(journal, 3, false);
    queue.Push(new Task(journal, 2));
    queue.Push(kept);
    ownerStop.Set();
    ASSERT_TRUE(taskDone.Wait(5000ms));
    WaitUntilIdle(queue);

    EXPECT_TRUE(sawStop);
    EXPECT_EQ(journal.Copy(journal.ran), (std::vector<int>{1}));
    EXPECT_EQ(journal.Copy(journal.dropped), (std::vector<int>{2, 3}));
    // The queue deletes what it owns and leaves the other task to its owner.
    EXPECT_EQ(journal.Copy(journal.deleted), (std::vector<int>{1, 2}));
    delete kept;

    // Once the owner clears its stop, a push starts a new worker.
    ownerStop.Reset();
    journal.expected = 2;
    queue.Push(new Task(journal, 4));
    ASSERT_TRUE(journal.allDone.Wait(5000ms));
}

TEST(TaskQueueTest, TaskThatIsNotAutoDeleteIsLeftToItsOwnerAfterRunning) {
    Journal journal;
    journal.expected = 1;
    Task task(journal, 1, false);
    {
        Zuv::CTaskQueue queue;
        queue.Push(&task);
        ASSERT_TRUE(journal.allDone.Wait(5000ms));
    }
    EXPECT_TRUE(journal.Copy(journal.deleted).empty());
}

TEST(TaskQueueTest, WorkerStartedBeforeTheOwnerStopIgnoresIt) {
    Journal journal;
    journal.expected = 2;
    Event ownerStop;
    Event running;
    Event gate;
    std::atomic<size_t> stopCount = 0;
    std::atomic<bool> stopSeen = true;
    Zuv::CTaskQueue queue;
    queue.Push(new Task(journal, 1, true, [&](const Zuv::StopHandles& stops) {
        running.Set();
        gate.Wait();
        stopCount = stops.size();
        stopSeen = Zuv::IsStopRequested(stops);
    }));
    ASSERT_TRUE(running.Wait(5000ms));
    queue.SetExternalStop(&ownerStop);
    ownerStop.Set();
    gate.Set();
    queue.Push(new Task(journal, 2));
    ASSERT_TRUE(journal.allDone.Wait(5000ms));
    EXPECT_EQ(stopCount.load(), 1u);
    EXPECT_FALSE(stopSeen);
}

TEST(TaskQueueTest, StopWorkerAbandonsTheCurrentWorkAndTheNextPushRuns) {
    Journal journal;
    Event running;
    Zuv::CTaskQueue queue;
    queue.Push(new Task(journal, 1, true, [&](const Zuv::StopHandles& stops) {
        running.Set();
        while (!Zuv::IsStopRequested(stops)) std::this_thread::sleep_for(1ms);
    }));
    ASSERT_TRUE(running.Wait(5000ms));
    queue.Push(new Task(journal, 2));
    queue.StopWorker();
    WaitUntilIdle(queue);
    EXPECT_EQ(journal.Copy(journal.dropped), (std::vector<int>{2}));

    journal.expected = 2;
    queue.Push(new Task(journal, 3));
    ASSERT_TRUE(journal.allDone.Wait(5000ms));
    EXPECT_EQ(journal.Copy(journal.ran), (std::vector<int>{1, 3}));
}

TEST(TaskQueueTest, ATaskThatThrowsIsLoggedAndTheQueueGoesOn) {
    RecordingLog log;
    Journal journal;
    journal.expected = 1;
    Zuv::CTaskQueue queue;
    queue.Push(new Task(journal, 1, true,
                        [](const Zuv::StopHandles&) { throw std::runtime_error("disk on fire"); }));
    queue.Push(new Task(journal, 2, true, [](const Zuv::StopHandles&) { throw 42; }));
    queue.Push(new Task(journal, 3));
    ASSERT_TRUE(journal.allDone.Wait(5000ms));
    EXPECT_EQ(journal.Copy(journal.ran), (std::vector<int>{3}));
    EXPECT_TRUE(log.HasWarningContaining("disk on fire"));
    EXPECT_EQ(log.Warnings().size(), 2u);
    // Thrown tasks are still released.
    for (int id : {1, 2}) {
        auto deleted = journal.Copy(journal.deleted);
        EXPECT_NE(std::find(deleted.begin(), deleted.end(), id), deleted.end()) << id;
    }
}

// Pushes task 1, which runs until its stop is set and then still tidies up
// for a moment before it sets `finished`, and task 2 behind it; returns once
// task 1 runs.
void StartATaskThatOutlivesItsStop(Zuv::CTaskQueue& queue, Journal& journal,
                                   std::atomic<bool>& finished) {
    // Shared: the worker may still be inside Set when the wait returns.
    auto running = std::make_shared<Event>();
    queue.Push(new Task(journal, 1, true, [&finished, running](const Zuv::StopHandles& stops) {
        running->Set();
        stops.back()->Wait();
        // A task still tidying up after the stop must not outlive the queue.
        std::this_thread::sleep_for(20ms);
        finished = true;
    }));
    queue.Push(new Task(journal, 2));
    ASSERT_TRUE(running->Wait(5000ms));
}

TEST(TaskQueueTest, DestructorWaitsForTheRunningTask) {
    Journal journal;
    std::atomic<bool> finished = false;
    {
        Zuv::CTaskQueue queue;
        ASSERT_NO_FATAL_FAILURE(StartATaskThatOutlivesItsStop(queue, journal, finished));
    }
    EXPECT_TRUE(finished);
    EXPECT_EQ(journal.Copy(journal.ran), (std::vector<int>{1}));
    EXPECT_EQ(journal.Copy(journal.dropped), (std::vector<int>{2}));
}

// The owner's shutdown: Close waits for the running task, drops the waiting
// ones, and every later push is dropped at once (it still reports), so a
// task's report that pushes more work cannot start a worker on a queue whose
// owner is going.
TEST(TaskQueueTest, CloseWaitsForTheRunningTaskAndDropsEveryLaterPush) {
    Journal journal;
    std::atomic<bool> finished = false;
    Zuv::CTaskQueue queue;
    ASSERT_NO_FATAL_FAILURE(StartATaskThatOutlivesItsStop(queue, journal, finished));
    queue.Close();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(queue.IsWorkerRunning());

    queue.Push(new Task(journal, 3));
    EXPECT_FALSE(queue.IsWorkerRunning());
    EXPECT_EQ(journal.Copy(journal.ran), (std::vector<int>{1}));
    EXPECT_EQ(journal.Copy(journal.dropped), (std::vector<int>{2, 3}));
    EXPECT_EQ(journal.Copy(journal.deleted), (std::vector<int>{1, 2, 3}));
    queue.Close();  // a second close changes nothing
}

// Another thread may push while the owner destroys the queue. The pusher here
// is the ending worker thread itself, through a thread-local object's
// destructor: its exit is the one moment sure to fall after the worker has
// ended and before the destructor has returned.
TEST(TaskQueueTest, PushWhileTheQueueIsDestroyedStartsNoWorker) {
    struct PushAtThreadExit {
        Zuv::CTaskQueue* queue = nullptr;
        Journal* journal = nullptr;
        ~PushAtThreadExit() {
            if (queue) queue->Push(new Task(*journal, 2));
        }
    };
    Journal journal;
    Event ran;
    auto queue = std::make_unique<Zuv::CTaskQueue>();
    Zuv::CTaskQueue* target = queue.get();
    queue->Push(new Task(journal, 1, true, [&](const Zuv::StopHandles&) {
        thread_local PushAtThreadExit atExit;
        atExit.queue = target;
        atExit.journal = &journal;
        ran.Set();
    }));
    ASSERT_TRUE(ran.Wait(5000ms));
    queue.reset();
    EXPECT_EQ(journal.Copy(journal.ran), (std::vector<int>{1}));
    EXPECT_EQ(journal.Copy(journal.dropped), (std::vector<int>{2}));
    EXPECT_EQ(journal.Copy(journal.deleted), (std::vector<int>{1, 2}));
}

TEST(IsStopRequestedTest, TruthTable) {
    Event a;
    Event b;
    Event set(Event::Mode::ManualReset, true);
    struct Case {
        const char* name;
        Zuv::StopHandles stops;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"empty list", {}, false},
        {"one clear", {&a}, false},
        {"one set", {&set}, true},
        {"two clear", {&a, &b}, false},
        {"first set", {&set, &a}, true},
        {"second set", {&a, &set}, true},
        {"both set", {&set, &set}, true},
        {"null alone", {nullptr}, false},
        {"null and clear", {nullptr, &a}, false},
        {"null and set", {nullptr, &set}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Zuv::IsStopRequested(c.stops), c.expected) << c.name;
        EXPECT_EQ(Zuv::IsStopRequested(c.stops), c.expected) << c.name << " (polled again)";
    }
    EXPECT_TRUE(set.IsSet());
}

}  // namespace
