/*
 * Fixes the behaviour of events and of WaitAny, which takes events and descriptors in one list and
 * returns the index of a ready entry or kWaitTimeout. Zero time-outs look at the state without
 * blocking; the infinite waits rely on another thread setting an event.
 */
#include "platform/Event.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace platform;
using namespace std::chrono_literals;

TEST(Event, ManualResetStaysSetUntilReset) {
    Event e(Event::Mode::ManualReset);
    EXPECT_FALSE(e.IsSet());
    e.Set();
    EXPECT_TRUE(e.IsSet());
    EXPECT_TRUE(e.IsSet());
    e.Reset();
    EXPECT_FALSE(e.IsSet());
}

TEST(Event, AutoResetIsConsumedByOneWait) {
    Event e(Event::Mode::AutoReset, true);
    EXPECT_TRUE(e.Wait(0ms));
    EXPECT_FALSE(e.Wait(0ms));
    e.Set();
    e.Set();  // two signals before a wait collapse into one
    EXPECT_TRUE(e.Wait(0ms));
    EXPECT_FALSE(e.Wait(0ms));
}

TEST(WaitAny, ReturnsLowestSignalledIndex) {
    Event a, b, c;
    b.Set();
    c.Set();
    EXPECT_EQ(WaitAny({a, b, c}, 0ms), 1);
    a.Set();
    EXPECT_EQ(WaitAny({a, b, c}, 0ms), 0);
}

TEST(WaitAny, TimesOutWhenNothingIsSignalled) {
    Event a;
    // An empty entry is never ready but still takes up an index, which is why stop is found at 1
    // in the next test.
    EXPECT_EQ(WaitAny({a, Waitable::None()}, 20ms), kWaitTimeout);
}

TEST(WaitAny, WakesOnEventSetByAnotherThread) {
    Event stop;
    std::thread t([&] { stop.Set(); });
    EXPECT_EQ(WaitAny({Waitable::None(), stop}, kInfinite), 1);
    t.join();
}

TEST(WaitAny, MixesDescriptorsAndEvents) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    Event stop;
    EXPECT_EQ(WaitAny({Waitable(p[0], POLLIN), stop}, 0ms), kWaitTimeout);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    EXPECT_EQ(WaitAny({Waitable(p[0], POLLIN), stop}, 0ms), 0);
    // One byte is still unread here. Once it is taken, only the hang-up is left to make the read
    // end ready.
    close(p[1]);
    char buf;
    ASSERT_EQ(read(p[0], &buf, 1), 1);
    EXPECT_EQ(WaitAny({Waitable(p[0], POLLIN), stop}, 0ms), 0) << "a hang-up counts as ready";
    close(p[0]);
}

TEST(WaitAny, AutoResetSignalWakesExactlyOneWaiter) {
    Event e(Event::Mode::AutoReset);
    Event done;
    std::atomic<int> woken{0};
    auto waiter = [&] {
        if (WaitAny({e, done}, kInfinite) == 0) ++woken;
    };
    std::thread t1(waiter), t2(waiter);
    e.Set();
    while (woken.load() == 0) std::this_thread::yield();
    // Set only after one waiter has taken the signal, so the other can leave solely through index
    // 1, which is not counted.
    done.Set();
    t1.join();
    t2.join();
    EXPECT_EQ(woken.load(), 1);
}
