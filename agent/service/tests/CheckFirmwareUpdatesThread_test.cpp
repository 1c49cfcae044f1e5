// The daily check on a fake clock: it fires once when the clock reaches the
// configured time (also after a jump over it), never while disabled, and
// the last check time survives the agent's restart as a full 64-bit value.
#include "agent/service/CheckFirmwareUpdatesThread.h"

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "agent/service/tests/ServiceTestSupport.h"
#include "foundation/RegistryUtils.h"

using namespace service_testing;
using namespace Zuv::Service;
using namespace std::chrono_literals;

namespace {

// 2040-01-01 00:00:00 UTC: past the end of 32-bit seconds.
constexpr std::int64_t kDay2040 = 2208988800;
constexpr std::int64_t kThreeOClock = kDay2040 + 3 * 3600;

class CheckThreadTest : public ServiceTest {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        ServiceTest::SetUp();
    }

    void Start(bool enabled, std::int64_t start) {
        clock_ = start;
        StartService();
        agent_options options = service_->Options().Get();
        options.check_firmware_updates_enabled = enabled;
        options.check_firmware_updates_time = check_time{3, 0};
        service_->Options().Set(options);
        thread_ = std::make_unique<CCheckFirmwareUpdatesThread>(service_.get(), nullptr, Timing());
        thread_->Start();
    }
    void TearDown() override {
        thread_.reset();
        ServiceTest::TearDown();
    }

    CheckThreadTiming Timing() {
        CheckThreadTiming timing;
        timing.tick = 2ms;
        timing.now = [this] { return clock_.load(); };
        timing.afterTick = [this] {
            {
                std::lock_guard lock(mutex_);
                ++ticks_;
            }
            ticked_.notify_all();
        };
        return timing;
    }
    // Waits until the thread has handled `count` more ticks.
    void WaitTicks(int count) {
        std::unique_lock lock(mutex_);
        const int target = ticks_ + count;
        ASSERT_TRUE(ticked_.wait_for(lock, 60s, [&] { return ticks_ >= target; }));
    }
    size_t ChecksFired() {
        size_t fired = 0;
        for (const std::string& text : Received())
            if (Has(text, {"<check_update_time last="})) ++fired;
        return fired;
    }

    std::atomic<std::int64_t> clock_{0};
    std::unique_ptr<CCheckFirmwareUpdatesThread> thread_;
    std::mutex mutex_;
    std::condition_variable ticked_;
    int ticks_ = 0;
};

TEST_F(CheckThreadTest, FiresOnceWhenTheClockReachesTheSetTime) {
    Start(true, kThreeOClock - 120);
    ASSERT_GE(WaitFor({"<check_update_time next=\"" + std::to_string(kThreeOClock) + "\""}), 0)
        << "the start announces the next check";
    WaitTicks(5);
    EXPECT_EQ(ChecksFired(), 0u);

    clock_ = kThreeOClock + 5;
    const std::string fired = "<check_update_time last=\"" + std::to_string(kThreeOClock + 5) +
                              "\" next=\"" + std::to_string(kThreeOClock + 5 + 86400) + "\"";
    ASSERT_GE(WaitFor({fired}), 0);
    clock_ = kThreeOClock + 50;
    WaitTicks(10);
    EXPECT_EQ(ChecksFired(), 1u);
    EXPECT_EQ(service_->LastCheckTime(), kThreeOClock + 5);
}

TEST_F(CheckThreadTest, NeverFiresWhileDisabled) {
    Start(false, kThreeOClock - 60);
    WaitTicks(3);
    clock_ = kThreeOClock;
    WaitTicks(5);
    clock_ = kThreeOClock + 7200;
    WaitTicks(5);
    EXPECT_TRUE(Received().empty());
    EXPECT_EQ(service_->LastCheckTime(), 0);
}

TEST_F(CheckThreadTest, AJumpOverTheTimeFiresOnceAndTheTimeSurvivesARestartPast2038) {
    Start(true, kThreeOClock - 3600);
    WaitTicks(2);
    const std::int64_t after = kThreeOClock + 2 * 3600;  // the machine slept through 03:00
    clock_ = after;
    ASSERT_GE(WaitFor({"<check_update_time last=\"" + std::to_string(after) + "\""}), 0);
    WaitTicks(10);
    EXPECT_EQ(ChecksFired(), 1u);

    std::wstring stored;
    ASSERT_TRUE(ZR480::Utilities::RegReadStringW(kAgentRegistryKey, L"LastCheckFirmwareUpdatesTime",
                                                 stored, platform::Hive::CurrentUser));
    EXPECT_EQ(stored, std::to_wstring(after));
    EXPECT_EQ(ReadLastCheckTime(), after);
    thread_.reset();
    service_.reset();
    StartService();
    EXPECT_EQ(service_->LastCheckTime(), after);
}

TEST(LastCheckTime, ATextThatIsNotANumberCountsAsNever) {
    platform::testing::TestSandbox sandbox("kelm-lastcheck",
                                           platform::testing::TestSandbox::UserFolders::Inside);
    for (const wchar_t* text : {L"abc", L"12x", L""}) {
        ASSERT_TRUE(ZR480::Utilities::RegWriteStringW(
            kAgentRegistryKey, L"LastCheckFirmwareUpdatesTime", text, platform::Hive::CurrentUser));
        EXPECT_EQ(ReadLastCheckTime(), 0) << std::string(text, text + wcslen(text));
    }
}

}  // namespace
