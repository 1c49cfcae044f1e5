#include "agent/messaging/NamedPipeServer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "PipeTestSupport.h"
#include "RecordingLog.h"
#include "platform/testing/TestSandbox.h"

using namespace std::chrono_literals;
using platform::testing::TestSandbox;
using Zuv::Service::CNamedPipeServer;

namespace {

class NamedPipeServerTest : public ::testing::Test {
protected:
    void TearDown() override {
        stop_.Set();
        if (thread_.joinable()) thread_.join();
    }

    // The loop every pipe thread runs: wait, read, answer, until stopped.
    void RunPipeThread(std::function<std::string(const std::string&)> answer) {
        ASSERT_TRUE(server_->Create("test-pipe"));
        thread_ = std::thread([this, answer] {
            const Zuv::StopHandles stops{&stop_};
            for (;;) {
                int index = -1;
                if (server_->WaitForClient(stops, index)) {
                    std::string request;
                    if (server_->ReadRequest(request, stops))
                        server_->WriteReply(answer(request), stops);
                } else if (index >= 0) {
                    stopIndex_ = index;
                    break;
                }
            }
            server_->Close();
        });
    }

    TestSandbox sandbox_{"kelm-msg", TestSandbox::UserFolders::Inside};
    RecordingLog log_;
    platform::Event stop_;
    std::unique_ptr<CNamedPipeServer> server_ = std::make_unique<CNamedPipeServer>();
    std::thread thread_;
    int stopIndex_ = -2;
};

TEST_F(NamedPipeServerTest, AnswersEachClientInTurn) {
    RunPipeThread([](const std::string& request) {
        if (request == "silent") return std::string();
        return "size " + std::to_string(request.size());
    });
    struct Case {
        std::string request;
        platform::PipeCall expectedCall;
        std::string expectedReply;
    };
    const std::vector<Case> cases = {
        {"<getoptions/>", platform::PipeCall::Reply, "size 13"},
        {std::string(10000, 'x'), platform::PipeCall::Reply, "size 10000"},
        {"", platform::PipeCall::Reply, "size 0"},
        // An empty reply writes nothing: the client's call ends without an answer.
        {"silent", platform::PipeCall::NoReply, ""},
    };
    for (const auto& c : cases) {
        std::string reply;
        EXPECT_EQ(platform::CallPipe("test-pipe", c.request, reply, 2048, 5000ms), c.expectedCall)
            << c.request.size();
        EXPECT_EQ(reply, c.expectedReply);
    }
}

TEST_F(NamedPipeServerTest, StopEventEndsTheWaitWithItsIndex) {
    ASSERT_TRUE(server_->Create("test-pipe"));
    platform::Event unrelated;
    stop_.Set();
    int index = -1;
    EXPECT_FALSE(server_->WaitForClient({&unrelated, nullptr, &stop_}, index));
    EXPECT_EQ(index, 2);
    EXPECT_FALSE(server_->IsConnected());
}

TEST_F(NamedPipeServerTest, ClientOfAnotherUserIsRefusedAndLogged) {
    RunPipeThread([](const std::string& request) { return "to " + request; });
    if (!ConnectAsOtherUser("test-pipe", "intruder"))
        GTEST_SKIP() << "cannot act as another user here";
    std::string reply;
    EXPECT_EQ(platform::CallPipe("test-pipe", "me", reply, 2048, 5000ms),
              platform::PipeCall::Reply);
    EXPECT_EQ(reply, "to me");
    EXPECT_TRUE(log_.HasWarningContaining("refused a client of user 65534"));
}

TEST_F(NamedPipeServerTest, OversizedRequestIsDroppedAndTheServerGoesOn) {
    server_ = std::make_unique<CNamedPipeServer>(100);
    RunPipeThread([](const std::string& request) { return request; });
    std::string reply;
    // The server hangs up with the request unread: the call fails.
    EXPECT_EQ(platform::CallPipe("test-pipe", std::string(101, 'x'), reply, 2048, 5000ms),
              platform::PipeCall::Failed);
    EXPECT_TRUE(log_.HasWarningContaining("request over 100 bytes"));
    EXPECT_EQ(platform::CallPipe("test-pipe", "ok", reply, 2048, 5000ms),
              platform::PipeCall::Reply);
}

TEST_F(NamedPipeServerTest, CreateFailsForAnEmptyNameOrALivePipe) {
    EXPECT_FALSE(server_->Create(""));
    ASSERT_TRUE(server_->Create("taken"));
    CNamedPipeServer second;
    EXPECT_FALSE(second.Create("taken"));
    EXPECT_TRUE(log_.HasWarningContaining("taken"));
    int index = 0;
    EXPECT_FALSE(second.WaitForClient({&stop_}, index));
    EXPECT_EQ(index, -1);
    std::string request;
    EXPECT_FALSE(second.ReadRequest(request));
    EXPECT_FALSE(second.WriteReply("x"));
}

TEST_F(NamedPipeServerTest, StoppedThreadLeavesNoPipeBehind) {
    RunPipeThread([](const std::string& request) { return request; });
    stop_.Set();
    thread_.join();
    EXPECT_EQ(stopIndex_, 0);
    std::string reply;
    EXPECT_EQ(platform::CallPipe("test-pipe", "x", reply, 2048, 5000ms),
              platform::PipeCall::NoServer);
}

}  // namespace
