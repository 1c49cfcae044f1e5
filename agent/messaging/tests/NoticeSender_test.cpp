#include "agent/messaging/NoticeSender.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "agent/messaging/testing/RecordingNoticeServer.h"
#include "platform/testing/TestSandbox.h"

using namespace std::chrono_literals;
using platform::testing::TestSandbox;
using Zuv::Service::CClientNotifier;
using Zuv::Service::NoticeTiming;
using FakeUtility = Zuv::Service::testing::RecordingNoticeServer;

namespace {

class NoticeSenderTest : public ::testing::Test {
protected:
    TestSandbox sandbox_{"kelm-msg", TestSandbox::UserFolders::Inside};
};

TEST_F(NoticeSenderTest, SynchronousNoticesArriveWholeAndInOrder) {
    FakeUtility utility;
    CClientNotifier notifier;
    // The empty text must be recorded as an entry of its own, so three entries are expected, not
    // two.
    const std::vector<std::string> texts = {"<devremove id=\"3\" />\n", "", std::string(5000, 'n')};
    for (const auto& text : texts) EXPECT_TRUE(notifier.Notify(text, false));
    // Each synchronous call returns only once the utility has taken the text.
    EXPECT_EQ(utility.Received(), texts);

    // Starts non-empty to prove that a successful send clears it: the fake takes the text but
    // never writes a reply.
    std::string answer = "stale";
    EXPECT_TRUE(Zuv::Service::SendClientNotice("<x/>", answer));
    EXPECT_EQ(answer, "");
}

TEST_F(NoticeSenderTest, WithoutTheUtilityNoticesAreLostAtOnce) {
    CClientNotifier notifier({60000ms});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(notifier.Notify("<devremove id=\"3\" />\n", false));
    // True here says only that the send was taken on; with nobody serving the pipe, the text still
    // goes nowhere.
    EXPECT_TRUE(notifier.Notify("<devremove id=\"4\" />\n", true));
    std::string answer;
    EXPECT_FALSE(Zuv::Service::SendClientNotice("x", answer, {60000ms}));
    // Far below the 60000 ms limit, so a sender that waited for a utility to appear would fail
    // here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5000ms);
}

TEST_F(NoticeSenderTest, AHangingUtilityHoldsTheSenderOnlyUntilTheDeadline) {
    FakeUtility utility(FakeUtility::Mode::Hang);
    std::string answer;
    EXPECT_FALSE(Zuv::Service::SendClientNotice("first", answer, {100ms}));
    // The utility may take the text only after the sender has given up.
    ASSERT_TRUE(utility.WaitForCount(1));
    EXPECT_EQ(utility.Received(), std::vector<std::string>{"first"});
}

TEST_F(NoticeSenderTest, AsynchronousNoticesArriveInAnyOrder) {
    FakeUtility utility;
    CClientNotifier notifier;
    EXPECT_TRUE(notifier.Notify("one", true));
    EXPECT_TRUE(notifier.Notify("two", true));
    ASSERT_TRUE(utility.WaitForCount(2));
    auto received = utility.Received();
    std::sort(received.begin(), received.end());
    EXPECT_EQ(received, (std::vector<std::string>{"one", "two"}));
}

TEST_F(NoticeSenderTest, NotifierEndsItsPendingSendsWhenDestroyed) {
    FakeUtility utility(FakeUtility::Mode::Hang);
    const auto start = std::chrono::steady_clock::now();
    {
        CClientNotifier notifier({60000ms});
        EXPECT_TRUE(notifier.Notify("stuck", true));
        // Makes sure the send is really being held by the fake before the notifier is destroyed;
        // the fake, declared outside the block, holds on throughout.
        ASSERT_TRUE(utility.WaitForCount(1));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5000ms);
}

}  // namespace
