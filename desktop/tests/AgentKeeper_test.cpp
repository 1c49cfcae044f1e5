// The keeper's asking off the UI thread: an answer that comes after the
// round was stopped, or after the keeper is gone, changes nothing.
#include "desktop/AgentKeeper.h"

#include <gtest/gtest.h>

#include <QTest>
#include <memory>
#include <optional>

#include "desktop/tests/QtTestSupport.h"
#include "platform/Event.h"

namespace {

using namespace NvxUpdate;
using namespace std::chrono_literals;

class AgentKeeperPingTest : public ::testing::Test, protected test_support::WithApplication {
protected:
    AgentKeeperPingTest() {
        keeper.emplace(
            nullptr,
            [this] {
                ++probes;
                return AgentCall::Failed;
            },
            // Shares what it uses: the pool's thread may end after the fixture.
            [asked = asked, answer = answer] {
                asked->Set();
                answer->Wait();
                return AgentCall::Answered;
            },
            [this](AgentCall) { ++outcomes; }, agent_keeper_settings{1ms, 5});
    }

    // The round's first look found the agent silent; the second asks off
    // the UI thread and is kept waiting.
    void StartAndHoldThePing() {
        keeper->Start();
        ASSERT_EQ(probes, 1);
        ASSERT_TRUE(test_support::WaitUntil([&] { return asked->IsSet(); }));
    }

    void TearDown() override { answer->Set(); }

    std::shared_ptr<platform::Event> asked = std::make_shared<platform::Event>();
    std::shared_ptr<platform::Event> answer = std::make_shared<platform::Event>();
    int probes = 0;
    int outcomes = 0;
    std::optional<CAgentKeeper> keeper;
};

TEST_F(AgentKeeperPingTest, AnAnswerAfterTheRoundWasStoppedIsDropped) {
    ASSERT_NO_FATAL_FAILURE(StartAndHoldThePing());
    keeper->Stop();
    answer->Set();
    // The ping's answer has come back to the UI thread, or been dropped, by now.
    QTest::qWait(100);
    EXPECT_EQ(probes, 1);
    EXPECT_EQ(outcomes, 0);
    EXPECT_FALSE(keeper->IsStarting());
}

TEST_F(AgentKeeperPingTest, AnAnswerAfterTheKeeperIsGoneIsDropped) {
    ASSERT_NO_FATAL_FAILURE(StartAndHoldThePing());
    keeper.reset();
    answer->Set();
    QTest::qWait(100);
    EXPECT_EQ(probes, 1);
    EXPECT_EQ(outcomes, 0);
}

}  // namespace
