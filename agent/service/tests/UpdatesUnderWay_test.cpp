/*
 * Checks that the register of running updates admits one update per device: a second Begin for the
 * same name is refused until End, while the other device's entry stays untouched.
 */
#include "agent/service/UpdatesUnderWay.h"

#include <gtest/gtest.h>

namespace {

using Zuv::Service::CUpdatesUnderWay;

TEST(UpdatesUnderWayTest, ADeviceHasOneUpdateUnderWayUntilItsEnd) {
    CUpdatesUnderWay underWay;
    // Taken before Begin, so the start time that Since returns can only be equal or later.
    const auto before = platform::SteadyNow();
    ASSERT_TRUE(underWay.Begin(L"COM3"));
    EXPECT_FALSE(underWay.Begin(L"COM3")) << "a second update of the same device";
    EXPECT_TRUE(underWay.Begin(L"COM4")) << "another device is free";
    const auto since = underWay.Since(L"COM3");
    ASSERT_TRUE(since);
    EXPECT_GE(*since, before);

    underWay.End(L"COM3");
    EXPECT_FALSE(underWay.Since(L"COM3"));
    EXPECT_TRUE(underWay.Since(L"COM4"));
    underWay.End(L"COM3");  // an end without an update changes nothing
    EXPECT_TRUE(underWay.Since(L"COM4"));
    EXPECT_TRUE(underWay.Begin(L"COM3")) << "free for the next request";
}

}  // namespace
