// The utility's notice pipe over a real pipe: any process of the user can
// write to it, so a message larger than a notice is refused unread, and the
// pipe goes on serving the agent.
#include "desktop/NotificationListener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/messaging/NoticeSender.h"
#include "foundation/testing/NestedXml.h"
#include "platform/testing/TestSandbox.h"

namespace {

using NvxUpdate::CNotificationListener;
using platform::testing::TestSandbox;
using ZR480::Utilities::testing::NestedXml;
using namespace std::chrono_literals;

class NotificationListenerTest : public ::testing::Test {
protected:
    std::vector<std::string> Received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

    // Sends `text` once the listener serves its pipe (it makes it on its own thread).
    void SendWhenServed(const std::string& text) {
        std::string answer;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!Zuv::Service::SendClientNotice(text, answer)) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the pipe is not served";
            std::this_thread::sleep_for(10ms);
        }
    }

    TestSandbox sandbox_{"kelm-notice", TestSandbox::UserFolders::Inside};
    std::mutex mutex_;
    std::vector<std::string> received_;
    CNotificationListener listener_{[this](std::string notice) {
                                        std::lock_guard lock(mutex_);
                                        received_.push_back(std::move(notice));
                                    },
                                    [] {}};
};

TEST_F(NotificationListenerTest, AMessageLargerThanANoticeIsRefusedAndTheNextOneServed) {
    listener_.Start();
    SendWhenServed("<first/>");

    const std::string atLimit =
        "<message text=\"" + std::string(CNotificationListener::kNoticeLimit - 19, 'x') + "\" />";
    ASSERT_EQ(atLimit.size(), CNotificationListener::kNoticeLimit);
    const std::string nested = NestedXml(40000);
    std::string answer;
    EXPECT_TRUE(Zuv::Service::SendClientNotice(atLimit, answer));
    EXPECT_FALSE(Zuv::Service::SendClientNotice(atLimit + "\n", answer));
    EXPECT_FALSE(Zuv::Service::SendClientNotice(nested, answer));
    EXPECT_TRUE(Zuv::Service::SendClientNotice("<last/>", answer));

    EXPECT_EQ(Received(), (std::vector<std::string>{"<first/>", atLimit, "<last/>"}));
}

}  // namespace
