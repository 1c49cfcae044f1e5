#include "agent/messaging/NoticeSender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "PipeTestSupport.h"
#include "agent/messaging/NamedPipeServer.h"
#include "platform/testing/TestSandbox.h"

using namespace std::chrono_literals;
using platform::testing::TestSandbox;
using Zuv::Service::CClientNotifier;
using Zuv::Service::NoticeTiming;

namespace {

// The utility's side of the notice pipe: takes each notification, keeps it,
// and ends the connection without an answer (or holds it, when told to hang).
class FakeUtility {
public:
    explicit FakeUtility(bool hang = false) : hang_(hang) {
        EXPECT_TRUE(server_.Create(Zuv::Service::kNoticePipeName));
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakeUtility() {
        stop_.Set();
        thread_.join();
    }
    std::vector<std::string> Received() {
        std::lock_guard<std::mutex> guard(mutex_);
        return received_;
    }
    bool WaitForCount(size_t count) {
        for (int i = 0; i < 5000; ++i) {
            if (Received().size() >= count) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

private:
    void Serve() {
        const Zuv::StopHandles stops{&stop_};
        for (;;) {
            int index = -1;
            if (!server_.WaitForClient(stops, index)) {
                if (index >= 0 || !server_.IsOpen()) return;
                continue;
            }
            std::string text;
            if (!server_.ReadRequest(text, stops)) continue;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                received_.push_back(text);
            }
            if (hang_) stop_.Wait();
        }
    }

    const bool hang_;
    Zuv::Service::CNamedPipeServer server_;
    platform::Event stop_;
    std::mutex mutex_;
    std::vector<std::string> received_;
    std::thread thread_;
};

class NoticeSenderTest : public ::testing::Test {
protected:
    TestSandbox sandbox_{"kelm-msg", TestSandbox::UserFolders::Inside};
};

TEST_F(NoticeSenderTest, SynchronousNoticesArriveWholeAndInOrder) {
    FakeUtility utility;
    CClientNotifier notifier;
    const std::vector<std::string> texts = {"<devremove id=\"3\" />\n", "", std::string(5000, 'n')};
    for (const auto& text : texts) EXPECT_TRUE(notifier.Notify(text, false));
    // Each synchronous call returns only once the utility has taken the text.
    EXPECT_EQ(utility.Received(), texts);

    std::string answer = "stale";
    EXPECT_TRUE(Zuv::Service::SendClientNotice("<x/>", answer));
    EXPECT_EQ(answer, "");
}

TEST_F(NoticeSenderTest, WithoutTheUtilityNoticesAreLostAtOnce) {
    CClientNotifier notifier({60000ms});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(notifier.Notify("<devremove id=\"3\" />\n", false));
    EXPECT_TRUE(notifier.Notify("<devremove id=\"4\" />\n", true));
    std::string answer;
    EXPECT_FALSE(Zuv::Service::SendClientNotice("x", answer, {60000ms}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5000ms);
}

TEST_F(NoticeSenderTest, AHangingUtilityHoldsTheSenderOnlyUntilTheDeadline) {
    FakeUtility utility(true);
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
    FakeUtility utility(true);
    const auto start = std::chrono::steady_clock::now();
    {
        CClientNotifier notifier({60000ms});
        EXPECT_TRUE(notifier.Notify("stuck", true));
        ASSERT_TRUE(utility.WaitForCount(1));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5000ms);
}

}  // namespace
