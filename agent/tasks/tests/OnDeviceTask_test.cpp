// Every device task reports exactly one end: when its work ends its own way,
// when its work raises, and when the queue drops it unrun.
#include "agent/tasks/OnDeviceTask.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "agent/messaging/TaskQueue.h"
#include "agent/notices/testing/RecordingNoticeSink.h"

using namespace std::chrono_literals;
using Zuv::Service::task_notice;
using Zuv::Service::testing::RecordingNoticeSink;

namespace {

// A task whose work a test chooses; its end notice carries kind 9.
class ScriptedTask final : public Praxo::COnDeviceTask {
public:
    // The ways a task's work can finish: one end, two ends, an exception with no end reported, or
    // a return after a stop, also with no end reported.
    enum class Work { EndsItself, EndsTwice, Throws, WaitsForStop };

    ScriptedTask(Work work, Nvx::Hw::CPraxoAdapter* adapter, Praxo::IOnDeviceTaskNotice* sink,
                 platform::Event* running = nullptr)
        : COnDeviceTask(L"COM4", adapter, sink, {}), work_(work), running_(running) {}

private:
    void _run(const Zuv::StopHandles& stops) override {
        // Set before the work begins, so that a test can tell a task in progress from one still
        // queued.
        if (running_) running_->Set();
        switch (work_) {
            case Work::EndsItself:
                End(L"");
                break;
            case Work::EndsTwice:
                End(L"");
                End(L"again");
                break;
            case Work::Throws:
                throw std::runtime_error("broken");
            case Work::WaitsForStop:
                // Returns without calling End(), which leaves the report to the base class. The
                // limit of 30 s keeps a stop that never comes from blocking the test run forever.
                platform::WaitAny(Zuv::ToWaitables(stops), 30s);
                break;
        }
    }
    // Called by the base class with its reason when the work has not reported an end; it goes
    // through the same End() as the work's own reports.
    void _report_abort(const std::wstring& reason) override { End(reason); }
    void End(const std::wstring& description) {
        task_notice notice(9, device_);
        notice.error.error_description = description;
        // The base class lets only the first end through: after End(L"") and End(L"again") the
        // sink holds one notice with an empty description.
        _notify_end(notice);
    }

    Work work_;
    platform::Event* running_;
};

class DeviceTaskBase : public ::testing::Test {
protected:
    // Null arguments suffice because the scripted work never touches the adapter.
    Nvx::Hw::CPraxoAdapter adapter_{nullptr, nullptr};
    RecordingNoticeSink sink_;
};

}  // namespace

TEST_F(DeviceTaskBase, OneEndWhateverTheWorkDoes) {
    struct Case {
        ScriptedTask::Work work;
        std::wstring description;
    };
    // For the exception the expected text is the base class's own prefix followed by what(), here
    // "broken".
    for (const Case& c :
         {Case{ScriptedTask::Work::EndsItself, L""}, Case{ScriptedTask::Work::EndsTwice, L""},
          Case{ScriptedTask::Work::Throws, L"Внутренняя ошибка задачи: broken"}}) {
        RecordingNoticeSink sink;
        ScriptedTask task(c.work, &adapter_, &sink);
        task.Run({});
        auto notices = sink.Notices();
        ASSERT_EQ(notices.size(), 1u) << static_cast<int>(c.work);
        EXPECT_EQ(notices[0]->kind, 9);
        EXPECT_EQ(notices[0]->error.error_description, c.description);
        EXPECT_TRUE(task.HasEnded());
    }
}

TEST_F(DeviceTaskBase, ATaskTheQueueDropsReportsItsEnd) {
    platform::Event running;
    auto* first = new ScriptedTask(ScriptedTask::Work::WaitsForStop, &adapter_, &sink_, &running);
    auto* second = new ScriptedTask(ScriptedTask::Work::EndsItself, &adapter_, &sink_);
    {
        Zuv::CTaskQueue queue;
        queue.Push(first);
        // The first task must be inside its work before the second is queued. The worker is then
        // occupied, and the second is still waiting when the queue stops.
        ASSERT_TRUE(running.Wait(30s));
        queue.Push(second);
        queue.StopWorker();
        ASSERT_TRUE(sink_.WaitForCount(2));
    }
    auto notices = sink_.Notices();
    ASSERT_EQ(notices.size(), 2u);
    // Both ends carry the same reason, though one task was interrupted in its work and the other
    // never ran.
    for (const auto& n : notices) EXPECT_EQ(n->error.error_description, L"Операция прервана.");
}

TEST_F(DeviceTaskBase, ASinkThatRaisesDoesNotStopTheTask) {
    sink_.ThrowOnNotice(true);
    ScriptedTask task(ScriptedTask::Work::EndsItself, &adapter_, &sink_);
    EXPECT_NO_THROW(task.Run({}));
    // The sink records the notice and then raises. A count of one shows that the exception is not
    // answered with a second end notice.
    EXPECT_EQ(sink_.Notices().size(), 1u);
}
