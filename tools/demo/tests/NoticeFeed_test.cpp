// The feed over a real notice pipe: the agent's sender on one end, the
// recording server in the utility's place on the other.
#include "tools/demo/NoticeFeed.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/messaging/NoticeSender.h"
#include "platform/testing/TestSandbox.h"

namespace {

using namespace std::chrono_literals;
using kelm::demo::NoticeFeed;
using kelm::demo::NoticeLine;
using platform::testing::TestSandbox;

// Looks at element, task and phase alone, never at whether the write failed, so a failed write
// ends the wait as well.
bool UpdateEnds(const NoticeLine& line) {
    return line.element == "taskprocess" && line.task == "updatefw" && line.phase == "end";
}

std::string Progress(const std::string& phase, const std::string& progress) {
    return "<taskprocess id=\"5\" taskname=\"updatefw\" phase=\"" + phase +
           "\" msgtype=\"1\" message=\"\" progress=\"" + progress +
           "\" category=\"1\" error_description=\"\" error_id=\"0\" />\n";
}

class NoticeFeedTest : public ::testing::Test {
protected:
    TestSandbox sandbox_{"kelm-demo-feed", TestSandbox::UserFolders::Inside};
    Zuv::Service::testing::RecordingNoticeServer utility_;
    Zuv::Service::CClientNotifier agent_;
    std::vector<std::string> printed_;
    // Declared last because it is built from utility_ and its callback appends to printed_: both
    // exist before it and outlive it.
    NoticeFeed feed_{utility_, [this](const std::string& line) { printed_.push_back(line); }};
};

TEST_F(NoticeFeedTest, PrintsInOrderUpToTheEndingNoticeAndGoesOnFromThere) {
    ASSERT_TRUE(utility_.Serving());
    // The notices are all sent before the feed is followed. The in-progress one at 0 adds no line,
    // since the begin line already stands for the first ten percent, so four update notices give
    // three lines.
    for (const std::string& text :
         {Progress("begin", "0"), Progress("inprogress", "0"), Progress("inprogress", "0.5"),
          Progress("end", "1"), std::string("<devremove id=\"5\" />\n")})
        ASSERT_TRUE(agent_.Notify(text, false));

    const auto ended = feed_.Follow(UpdateEnds, 10s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->phase, "end");
    EXPECT_EQ(printed_, (std::vector<std::string>{"COM5: writing the firmware into the device",
                                                  "COM5: firmware writing 50%",
                                                  "COM5: firmware writing done"}));

    // The first call stopped at the end notice without printing the removal, so this second call
    // still finds it.
    const auto removed =
        feed_.Follow([](const NoticeLine& line) { return line.element == "devremove"; }, 10s);
    ASSERT_TRUE(removed);
    EXPECT_EQ(printed_.back(), "COM5: the device is gone");
}

TEST_F(NoticeFeedTest, WaitsForANoticeStillToComeAndGivesUpAtItsLimit) {
    ASSERT_TRUE(utility_.Serving());
    // Sends while the main thread is already inside Follow. The 30 seconds there are only a
    // ceiling; the match should come after about 50 ms.
    std::thread later([this] {
        std::this_thread::sleep_for(50ms);
        agent_.Notify(Progress("end", "1"), false);
    });
    const auto ended = feed_.Follow(UpdateEnds, 30s);
    later.join();
    EXPECT_TRUE(ended);

    const auto start = std::chrono::steady_clock::now();
    // The call above used up the one end notice, so this wait can finish only by its limit.
    EXPECT_FALSE(feed_.Follow(UpdateEnds, 100ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

}  // namespace
