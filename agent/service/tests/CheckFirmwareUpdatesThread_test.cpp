// The daily check on a fake clock: it fires once when the clock reaches the
// configured time (also after the machine slept through it), never while
// disabled, is neither postponed nor repeated when the clock is set back or
// forward, keeps its local time across the changes to and from summer time,
// outlives a check that fails, and the last check time survives the agent's
// restart as a full 64-bit value.
#include "agent/service/CheckFirmwareUpdatesThread.h"

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <stdexcept>

#include "agent/device/tests/AdapterTestSupport.h"
#include "agent/service/tests/ServiceTestSupport.h"
#include "foundation/RegistryUtils.h"
#include "foundation/testing/UtcTime.h"

using namespace service_testing;
using namespace Zuv::Service;
using namespace std::chrono_literals;
using ZR480::Utilities::testing::UtcSeconds;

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

    // The service with the daily check set, and the thread started on it
    // (or on `target`, which then stands for the service).
    void Start(bool enabled, std::int64_t start, check_time at = {3, 0}) {
        StartServiceAt(enabled, start, at);
        StartThread(std::make_unique<CCheckFirmwareUpdatesThread>(service_.get(), &log_, Timing()));
    }
    void StartServiceAt(bool enabled, std::int64_t start, check_time at) {
        PassTo(start);
        StartService();
        agent_options options = service_->Options().Get();
        options.check_firmware_updates_enabled = enabled;
        options.check_firmware_updates_time = at;
        service_->Options().Set(options);
    }
    void StartThread(std::unique_ptr<CCheckFirmwareUpdatesThread> thread) {
        thread_ = std::move(thread);
        thread_->Start();
    }
    void TearDown() override {
        thread_.reset();
        ServiceTest::TearDown();
    }

    CheckThreadTiming Timing() {
        CheckThreadTiming timing;
        timing.tick = 2ms;
        timing.clock = [this] {
            std::lock_guard lock(clockMutex_);
            return clock_;
        };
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

    // The notice of a check at `last` that announces the next one at `next`
    // (which, as the seconds of a check's minute are not counted, carries
    // the seconds of `last`).
    static std::string Fired(std::int64_t last, std::int64_t next) {
        return "<check_update_time last=\"" + std::to_string(last) + "\" next=\"" +
               std::to_string(next) + "\"";
    }

    RecordingLogClient log_;
    // Real time passes until the wall clock shows `wall`.
    void PassTo(std::int64_t wall) {
        std::lock_guard lock(clockMutex_);
        clock_.elapsed += wall - clock_.wall;
        clock_.wall = wall;
    }
    // The wall clock is set `by` seconds forward (back when negative) at once.
    void SetClockBy(std::int64_t by) {
        std::lock_guard lock(clockMutex_);
        clock_.wall += by;
    }
    std::int64_t WallClock() {
        std::lock_guard lock(clockMutex_);
        return clock_.wall;
    }

    std::mutex clockMutex_;
    CheckClockReading clock_;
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

    PassTo(kThreeOClock + 5);
    const std::string fired = "<check_update_time last=\"" + std::to_string(kThreeOClock + 5) +
                              "\" next=\"" + std::to_string(kThreeOClock + 5 + 86400) + "\"";
    ASSERT_GE(WaitFor({fired}), 0);
    PassTo(kThreeOClock + 50);
    WaitTicks(10);
    EXPECT_EQ(ChecksFired(), 1u);
    EXPECT_EQ(service_->LastCheckTime(), kThreeOClock + 5);
}

TEST_F(CheckThreadTest, NeverFiresWhileDisabled) {
    Start(false, kThreeOClock - 60);
    WaitTicks(3);
    PassTo(kThreeOClock);
    WaitTicks(5);
    PassTo(kThreeOClock + 7200);
    WaitTicks(5);
    EXPECT_TRUE(Received().empty());
    EXPECT_EQ(service_->LastCheckTime(), 0);
}

TEST_F(CheckThreadTest, AJumpOverTheTimeFiresOnceAndTheTimeSurvivesARestartPast2038) {
    Start(true, kThreeOClock - 3600);
    WaitTicks(2);
    const std::int64_t after = kThreeOClock + 2 * 3600;  // the machine slept through 03:00
    PassTo(after);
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

// The service object, with the checks it was asked for counted; with
// `failFirst`, its first check pass fails.
class CountingTarget final : public ICheckTarget {
public:
    explicit CountingTarget(CServiceAdapter& service, bool failFirst = false)
        : service_(service), failFirst_(failFirst) {}

    agent_options Options() override { return service_.Options().Get(); }
    std::int64_t LastCheckTime() override { return service_.LastCheckTime(); }
    void SetLastCheckTime(std::int64_t seconds) override { service_.SetLastCheckTime(seconds); }
    void CheckUpdate(bool automatic) override {
        if (checks_++ == 0 && failFirst_) throw std::runtime_error("no check today");
        service_.CheckUpdate(automatic);
    }
    bool Notify(const std::string& text, bool async) override {
        return service_.Notify(text, async);
    }
    int Checks() const { return checks_; }

private:
    CServiceAdapter& service_;
    const bool failFirst_;
    std::atomic<int> checks_{0};
};

TEST_F(CheckThreadTest, ACheckThatFailsIsLoggedAndTheNextDaysCheckStillRuns) {
    StartServiceAt(true, kThreeOClock - 120, {3, 0});
    CountingTarget target(*service_, /*failFirst=*/true);
    StartThread(std::make_unique<CCheckFirmwareUpdatesThread>(target, &log_, Timing()));
    WaitTicks(2);

    PassTo(kThreeOClock + 5);
    WaitTicks(3);
    EXPECT_EQ(target.Checks(), 1);
    EXPECT_TRUE(
        log_.Has("W: Zuv::Service::CCheckFirmwareUpdatesThread::_thread_fn() - no check today"));
    // Not tried again at every tick of the day.
    PassTo(kThreeOClock + 65);
    WaitTicks(3);
    EXPECT_EQ(target.Checks(), 1);
    EXPECT_EQ(ChecksFired(), 0u);

    const std::int64_t tomorrow = kThreeOClock + 86400 + 5;
    PassTo(tomorrow);
    EXPECT_GE(WaitFor({Fired(tomorrow, tomorrow + 86400)}), 0);
    WaitTicks(2);  // the check's tick has ended
    EXPECT_EQ(target.Checks(), 2);
    EXPECT_EQ(service_->LastCheckTime(), tomorrow);
    thread_.reset();  // before the target goes
}

constexpr std::int64_t kDay = 86400;

// The clock set while the check at 03:00 is due in two minutes, or just
// after it ran; then real time passes to each step's wall-clock time, where
// so many checks have run since the clock was set.
struct ClockSetCase {
    const char* what;
    bool checkedFirst;
    std::int64_t setBy;
    struct Step {
        std::int64_t passTo;
        int checks;
    };
    std::vector<Step> then;
};

std::ostream& operator<<(std::ostream& out, const ClockSetCase& c) { return out << c.what; }

class ClockSetTest : public CheckThreadTest, public ::testing::WithParamInterface<ClockSetCase> {};

TEST_P(ClockSetTest, TheDaysCheckIsNeitherPostponedNorRepeated) {
    const ClockSetCase& c = GetParam();
    StartServiceAt(true, kThreeOClock - 120, {3, 0});
    CountingTarget target(*service_);
    StartThread(std::make_unique<CCheckFirmwareUpdatesThread>(target, &log_, Timing()));
    WaitTicks(2);
    if (c.checkedFirst) {
        PassTo(kThreeOClock + 5);
        WaitTicks(3);
        ASSERT_EQ(target.Checks(), 1);
    }
    const int before = target.Checks();
    SetClockBy(c.setBy);
    WaitTicks(3);
    for (const ClockSetCase::Step& step : c.then) {
        PassTo(step.passTo);
        WaitTicks(3);
        EXPECT_EQ(target.Checks() - before, step.checks)
            << "at " << step.passTo - kThreeOClock << " s from the first 03:00";
    }
    thread_.reset();  // before the target goes
}

INSTANTIATE_TEST_SUITE_P(
    SetClock, ClockSetTest,
    ::testing::Values(ClockSetCase{"back a day before the check",
                                   false,
                                   -kDay,
                                   {{kThreeOClock - kDay - 30, 0},
                                    {kThreeOClock - kDay + 5, 1},
                                    {kThreeOClock - kDay + 3600, 1}}},
                      ClockSetCase{"back three days before the check",
                                   false,
                                   -3 * kDay,
                                   {{kThreeOClock - 3 * kDay - 30, 0},
                                    {kThreeOClock - 3 * kDay + 5, 1},
                                    {kThreeOClock - 3 * kDay + 3600, 1}}},
                      ClockSetCase{"forward a day before the check",
                                   false,
                                   kDay,
                                   {{kThreeOClock + kDay - 30, 0},
                                    {kThreeOClock + kDay + 5, 1},
                                    {kThreeOClock + kDay + 3600, 1}}},
                      ClockSetCase{"forward over the check",
                                   false,
                                   300,
                                   {{kThreeOClock + 240, 1}, {kThreeOClock + 3600, 1}}},
                      ClockSetCase{"back ten minutes after the check",
                                   true,
                                   -600,
                                   {{kThreeOClock + 600, 0}, {kThreeOClock + kDay + 5, 1}}},
                      ClockSetCase{"back a day after the check",
                                   true,
                                   -kDay,
                                   {{kThreeOClock - kDay + 3600, 0}, {kThreeOClock + 5, 1}}},
                      ClockSetCase{
                          "forward a day after the check",
                          true,
                          kDay,
                          {{kThreeOClock + kDay + 60, 0}, {kThreeOClock + 2 * kDay + 5, 1}}}));

// The utility is told of the next check when setting the clock moved it.
TEST_F(CheckThreadTest, ANextCheckMovedBySettingTheClockIsAnnounced) {
    Start(true, kThreeOClock - 120);
    ASSERT_GE(WaitFor({"<check_update_time next=\"" + std::to_string(kThreeOClock) + "\""}), 0);
    SetClockBy(-kDay);
    EXPECT_GE(WaitFor({"<check_update_time next=\"" + std::to_string(kThreeOClock - kDay) + "\""}),
              0);
}

// A check on the day before a change of summer time, and the two after it.
struct SummerTimeCase {
    const char* what;
    check_time at;
    std::int64_t first;      // the day before the change
    std::int64_t next;       // the day of the change
    std::int64_t following;  // the day after
};

std::ostream& operator<<(std::ostream& out, const SummerTimeCase& c) { return out << c.what; }

class SummerTimeTest : public CheckThreadTest,
                       public ::testing::WithParamInterface<SummerTimeCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin"))
            << "the time zone data (tzdata) is missing";
        CheckThreadTest::SetUp();
        // Set after the base's UTC: summer time from the last Sunday of March
        // 02:00 CET to the last Sunday of October 03:00 CEST.
        ::setenv("TZ", "Europe/Berlin", 1);
        ::tzset();
    }
};

TEST_P(SummerTimeTest, TheCheckKeepsItsLocalTimeAcrossTheChange) {
    const SummerTimeCase& c = GetParam();
    Start(true, c.first - 120, c.at);
    ASSERT_GE(WaitFor({"<check_update_time next=\"" + std::to_string(c.first) + "\""}), 0);

    PassTo(c.first + 5);
    ASSERT_GE(WaitFor({Fired(c.first + 5, c.next + 5)}), 0) << "the announced next check";
    PassTo(c.next - 60);
    WaitTicks(3);
    EXPECT_EQ(ChecksFired(), 1u) << "too early";

    PassTo(c.next + 5);
    ASSERT_GE(WaitFor({Fired(c.next + 5, c.following + 5)}), 0);
    // An hour later (the repeated hour, when summer time ends): no second check.
    PassTo(c.next + 3600 + 5);
    WaitTicks(3);
    EXPECT_EQ(ChecksFired(), 2u);
}

// Europe/Berlin in 2026: summer time from March 29 to October 25.
INSTANTIATE_TEST_SUITE_P(
    Berlin2026, SummerTimeTest,
    ::testing::Values(SummerTimeCase{"spring, 03:00 CET then 03:00 CEST",
                                     {3, 0},
                                     UtcSeconds(2026, 3, 28, 2, 0),
                                     UtcSeconds(2026, 3, 29, 1, 0),
                                     UtcSeconds(2026, 3, 30, 1, 0)},
                      // 02:30 does not exist on March 29: it is read as 02:30 CET, shown as
                      // 03:30 CEST, 24 hours after the day before's.
                      SummerTimeCase{"spring, 02:30 is skipped",
                                     {2, 30},
                                     UtcSeconds(2026, 3, 28, 1, 30),
                                     UtcSeconds(2026, 3, 29, 1, 30),
                                     UtcSeconds(2026, 3, 30, 0, 30)},
                      SummerTimeCase{"autumn, 03:00 CEST then 03:00 CET",
                                     {3, 0},
                                     UtcSeconds(2026, 10, 24, 1, 0),
                                     UtcSeconds(2026, 10, 25, 2, 0),
                                     UtcSeconds(2026, 10, 26, 2, 0)},
                      // 02:30 shows twice on October 25: the check runs at the first.
                      SummerTimeCase{"autumn, 02:30 shows twice",
                                     {2, 30},
                                     UtcSeconds(2026, 10, 24, 0, 30),
                                     UtcSeconds(2026, 10, 25, 0, 30),
                                     UtcSeconds(2026, 10, 26, 1, 30)}));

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
