#include "agent/messaging/NamedPipeServer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "PipeTestSupport.h"
#include "RecordingLog.h"
#include "platform/UniqueFd.h"
#include "platform/testing/SilentPipeClient.h"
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
                    if (server_->ReadRequest(request)) server_->WriteReply(answer(request), stops);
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

// Waits until the log holds a warning with `text`, for at most `limit`.
bool WaitForWarning(RecordingLog& log, const std::string& text, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!log.HasWarningContaining(text)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A client that connects and says nothing is dropped after the client
// time-out, so it holds no connection of the server for ever.
TEST_F(NamedPipeServerTest, ASilentClientIsDroppedAfterTheClientTimeout) {
    server_ = std::make_unique<CNamedPipeServer>(CNamedPipeServer::kDefaultRequestLimit,
                                                 CNamedPipeServer::kDefaultAcceptRetryDelay, 100ms);
    RunPipeThread([](const std::string& request) { return "to " + request; });
    const platform::UniqueFd silent = platform::testing::ConnectSilently("test-pipe");
    ASSERT_GE(silent.get(), 0);
    char byte = 0;
    ASSERT_EQ(platform::WaitAny({platform::Waitable(silent.get(), POLLIN)}, 30000ms), 0);
    EXPECT_EQ(::recv(silent.get(), &byte, 1, 0), 0) << "hung up without an answer";
    EXPECT_TRUE(log_.HasWarningContaining("no request within 100 ms"));
}

// Clients that connect and say nothing, or send half a request, are read
// side by side with the others: a real client is answered at once, well
// within the time-out the silent ones still have.
TEST_F(NamedPipeServerTest, SilentAndHalfSentClientsDelayNoOther) {
    RunPipeThread([](const std::string& request) { return "to " + request; });
    std::vector<platform::UniqueFd> stuck;
    for (int i = 0; i < 3; ++i) stuck.push_back(platform::testing::ConnectSilently("test-pipe"));
    const unsigned char halfHeader[] = {5, 0};
    const unsigned char halfBody[] = {5, 0, 0, 0, 'h', 'e'};
    for (const auto& part :
         {std::span<const unsigned char>(halfHeader), std::span<const unsigned char>(halfBody)}) {
        stuck.push_back(platform::testing::ConnectSilently("test-pipe"));
        ASSERT_EQ(::send(stuck.back().get(), part.data(), part.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(part.size()));
    }
    for (const auto& client : stuck) ASSERT_GE(client.get(), 0);
    for (int round = 0; round < 3; ++round) {
        std::string reply;
        EXPECT_EQ(platform::CallPipe("test-pipe", "me", reply, 2048, 1000ms),
                  platform::PipeCall::Reply);
        EXPECT_EQ(reply, "to me");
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

// Lowers the descriptor limit to the lowest free descriptor, so that no new
// descriptor can be made until it goes.
class NoDescriptorsLeft {
public:
    NoDescriptorsLeft() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        const int lowestFree = ::dup(0);
        ::close(lowestFree);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~NoDescriptorsLeft() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

// An accept that fails for good leaves the client queued and the pipe
// readable; the server must not answer the pipe thread's next wait at once
// (it once made about 100,000 calls in 200 ms, logging each).
TEST_F(NamedPipeServerTest, AnAcceptThatKeepsFailingWaitsBeforeTheNextTryAndLogsOnce) {
    server_ = std::make_unique<CNamedPipeServer>(CNamedPipeServer::kDefaultRequestLimit, 1h);
    ASSERT_TRUE(server_->Create("test-pipe"));
    const platform::UniqueFd client = platform::testing::ConnectSilently("test-pipe");
    ASSERT_GE(client.get(), 0);

    // A sanitizer build checks the log's type on the first call of each kind
    // and needs descriptors of its own for that: make those calls now, before
    // the descriptors run out.
    static_cast<ZR480::Greyfin::ILogClient&>(log_).IsLevelEnabled(88);
    log_.HasWarningContaining("test-pipe failed");
    // The stop comes once the failure is logged: a server that waits before
    // the next try sees it in the first call; one that does not keeps failing.
    // The stopper starts and ends while there are descriptors, since the
    // sanitizer checks the thread's start and end too.
    std::atomic<bool> stopperRuns{false}, descriptorsBack{false};
    std::thread stopper([this, &stopperRuns, &descriptorsBack] {
        stopperRuns = true;
        WaitForWarning(log_, "test-pipe failed", 30000ms);
        stop_.Set();
        while (!descriptorsBack) std::this_thread::sleep_for(1ms);
    });
    while (!stopperRuns) std::this_thread::yield();
    int calls = 0;
    int index = -1;
    {
        NoDescriptorsLeft limit;
        while (index < 0 && calls < 1000) {
            EXPECT_FALSE(server_->WaitForClient({&stop_}, index));
            ++calls;
        }
    }
    descriptorsBack = true;
    stopper.join();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(index, 0);
    size_t failures = 0;
    for (const auto& warning : log_.Warnings())
        failures += warning.find("test-pipe failed") != std::string::npos;
    EXPECT_EQ(failures, 1u);

    // With descriptors again the waiting client is served.
    stop_.Reset();
    const unsigned char emptyRequest[] = {0, 0, 0, 0};
    ASSERT_EQ(::send(client.get(), emptyRequest, sizeof emptyRequest, MSG_NOSIGNAL), 4);
    EXPECT_TRUE(server_->WaitForClient({&stop_}, index));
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
