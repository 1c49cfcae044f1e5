/*
 * Raises real signals in the test process and checks that each sets the event registered last for
 * it.
 */
#include "platform/SignalEvent.h"

#include <gtest/gtest.h>
#include <signal.h>

using namespace std::chrono_literals;

TEST(SignalEvent, EachNamedSignalSetsTheLatestEventAndTheProgramGoesOn) {
    platform::Event first(platform::Event::Mode::ManualReset);
    platform::SetEventOnSignals(first, {SIGUSR1, SIGUSR2});
    ASSERT_EQ(::raise(SIGUSR2), 0);
    EXPECT_TRUE(first.Wait(10s));

    // Cleared so that the last check shows whether SIGUSR1 still reaches the first event.
    first.Reset();
    platform::Event second(platform::Event::Mode::ManualReset);
    platform::SetEventOnSignals(second, {SIGUSR1});
    ASSERT_EQ(::raise(SIGUSR1), 0);
    EXPECT_TRUE(second.Wait(10s));
    EXPECT_FALSE(first.IsSet());
}
