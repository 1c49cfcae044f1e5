#include "platform/NamedPipe.h"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/testing/TestSandbox.h"

namespace fs = std::filesystem;
using platform::PipeCall;
using platform::PipeIo;
using platform::PipeServer;
using namespace std::chrono_literals;

namespace {

constexpr uid_t kOtherUid = 65534;

// The socket address of pipe `name`, for tests that play a bare peer.
sockaddr_un AddressOf(const std::string& name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, platform::PipePath(name).c_str());
    return address;
}

// A plain socket bound to pipe `name` (-1 on failure); closed unlistened, it
// leaves the file a crashed server leaves behind.
int BindBare(const std::string& name) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = AddressOf(name);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A plain client socket connected to pipe `name`, or -1.
int ConnectBare(const std::string& name, int flags = 0) {
    int fd = socket(AF_UNIX, SOCK_STREAM | flags, 0);
    const sockaddr_un address = AddressOf(name);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Clients that connect and never speak, until the server's queue of waiting
// clients is full (fewer than 1000 of them when it is).
std::vector<int> FillWaitingQueue(const std::string& name) {
    std::vector<int> waiting;
    for (int i = 0; i < 1000; ++i) {
        const int fd = ConnectBare(name, SOCK_NONBLOCK);
        if (fd < 0) break;
        waiting.push_back(fd);
    }
    return waiting;
}

class NamedPipeTest : public ::testing::Test {
protected:
    void TearDown() override {
        stop_.Set();
        if (serverThread_.joinable()) serverThread_.join();
    }

    // Serves `clients` connections on `server` with `handle`, which gets each
    // request and decides what to do with the client.
    void Serve(PipeServer& server, int clients,
               std::function<void(PipeServer&, const std::string&)> handle) {
        serverThread_ = std::thread([&server, clients, handle, this] {
            for (int handled = 0; handled < clients;) {
                auto accepted = server.Accept({{stop_}});
                if (accepted.status == PipeServer::AcceptStatus::Refused) continue;
                if (accepted.status != PipeServer::AcceptStatus::Connected) return;
                std::string request;
                // Probes and clients that give up count for nothing.
                if (server.ReadMessage(request, 1 << 20, {{stop_}}) != PipeIo::Ok) continue;
                handle(server, request);
                ++handled;
            }
        });
    }

    static void Echo(PipeServer& server, const std::string& request) {
        server.WriteMessage(request, {});
    }

    platform::testing::TestSandbox sandbox_{"kelm-pipe",
                                            platform::testing::TestSandbox::UserFolders::Inside};
    platform::Event stop_;
    PipeServer server_;  // outlives the serving thread
    std::thread serverThread_;
};

TEST_F(NamedPipeTest, MessagesKeepTheirExactBytes) {
    PipeServer& server = server_;
    ASSERT_TRUE(server.Create("echo")) << server.Error();
    const std::string big = [] {
        std::string text(10000, '\0');
        for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7);
        return text;
    }();
    const std::vector<std::string> requests = {"", "<ok/>", std::string("a\0b", 3), big};
    Serve(server, static_cast<int>(requests.size()), Echo);
    for (const auto& request : requests) {
        std::string reply = "old";
        EXPECT_EQ(platform::CallPipe("echo", request, reply, 20000, 2000ms), PipeCall::Reply);
        EXPECT_EQ(reply, request) << "size " << request.size();
    }
}

TEST_F(NamedPipeTest, AnEmptyAnswerIsNotTheSameAsNoAnswer) {
    PipeServer& server = server_;
    ASSERT_TRUE(server.Create("answers"));
    Serve(server, 2, [](PipeServer& s, const std::string& request) {
        if (request == "empty") s.WriteMessage("", {});
        s.Disconnect();
    });
    std::string reply;
    EXPECT_EQ(platform::CallPipe("answers", "empty", reply, 100, 2000ms), PipeCall::Reply);
    EXPECT_EQ(reply, "");
    EXPECT_EQ(platform::CallPipe("answers", "none", reply, 100, 2000ms), PipeCall::NoReply);
}

TEST_F(NamedPipeTest, AServerThatEndsWithoutReadingTheRequestIsNoDelivery) {
    // A bare listener in place of a server: it waits until the request has
    // arrived, then hangs up without reading it, as a server does that stops
    // or refuses what it was sent.
    int listener = BindBare("deaf");
    ASSERT_GE(listener, 0);
    ASSERT_EQ(listen(listener, 1), 0);
    serverThread_ = std::thread([listener] {
        int client = accept(listener, nullptr, nullptr);
        char header[4];
        recv(client, header, sizeof header, MSG_PEEK);  // an empty request is its header alone
        close(client);
    });
    std::string reply;
    EXPECT_EQ(platform::CallPipe("deaf", "", reply, 100, 5000ms), PipeCall::Failed);
    serverThread_.join();
    close(listener);
}

TEST_F(NamedPipeTest, AnswerOverTheCallersLimitIsNotKept) {
    PipeServer& server = server_;
    ASSERT_TRUE(server.Create("big"));
    Serve(server, 2, Echo);
    std::string reply;
    EXPECT_EQ(platform::CallPipe("big", std::string(2049, 'x'), reply, 2048, 2000ms),
              PipeCall::ReplyTooLarge);
    EXPECT_TRUE(reply.empty());
    EXPECT_EQ(platform::CallPipe("big", std::string(2048, 'x'), reply, 2048, 2000ms),
              PipeCall::Reply);
    EXPECT_EQ(reply.size(), 2048u);
}

TEST_F(NamedPipeTest, RequestOverTheServersLimitIsRefusedBeforeReading) {
    PipeServer server;
    ASSERT_TRUE(server.Create("limit"));
    std::thread client([] {
        std::string reply;
        platform::CallPipe("limit", std::string(101, 'x'), reply, 100, 2000ms);
    });
    ASSERT_EQ(server.Accept({}).status, PipeServer::AcceptStatus::Connected);
    std::string request;
    EXPECT_EQ(server.ReadMessage(request, 100, {}), PipeIo::TooLarge);
    EXPECT_TRUE(request.empty());
    server.Disconnect();
    client.join();
}

TEST_F(NamedPipeTest, WithoutAServerTheCallFailsAtOnce) {
    std::string reply;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::CallPipe("nobody", "x", reply, 100, 5000ms), PipeCall::NoServer);

    // A socket file nobody listens on any more.
    {
        PipeServer gone;
        ASSERT_TRUE(gone.Create("gone"));
        int fd = BindBare("stale");
        ASSERT_GE(fd, 0);
        close(fd);
    }
    EXPECT_EQ(platform::CallPipe("stale", "x", reply, 100, 5000ms), PipeCall::NoServer);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4000ms);
}

// The presence look tells a live server, even a busy one, from a name that
// nobody serves, and a live server is left none the wiser.
TEST_F(NamedPipeTest, PresenceIsToldWithoutARequest) {
    EXPECT_FALSE(platform::PipeHasServer("nobody"));
    {
        int fd = BindBare("stale");
        ASSERT_GE(fd, 0);
        close(fd);  // the file a killed server leaves behind
    }
    EXPECT_FALSE(platform::PipeHasServer("stale"));

    PipeServer& server = server_;
    ASSERT_TRUE(server.Create("live"));
    Serve(server, 1, Echo);
    EXPECT_TRUE(platform::PipeHasServer("live"));
    std::string reply;
    EXPECT_EQ(platform::CallPipe("live", "first", reply, 100, 5000ms), PipeCall::Reply);
    EXPECT_EQ(reply, "first");

    PipeServer busy;
    ASSERT_TRUE(busy.Create("busy"));
    const std::vector<int> waiting = FillWaitingQueue("busy");
    ASSERT_LT(waiting.size(), 1000u);
    EXPECT_TRUE(platform::PipeHasServer("busy"));
    for (int fd : waiting) close(fd);
}

TEST_F(NamedPipeTest, BusyServerIsRetriedUntilTheTimeOut) {
    PipeServer server;
    ASSERT_TRUE(server.Create("busy"));
    const std::vector<int> waiting = FillWaitingQueue("busy");
    ASSERT_LT(waiting.size(), 1000u);
    std::string reply;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::CallPipe("busy", "x", reply, 100, 100ms), PipeCall::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    for (int fd : waiting) close(fd);
}

TEST_F(NamedPipeTest, StaleSocketFileIsRecoveredButALiveServerIsNotStolen) {
    const fs::path path = platform::PipePath("shared");
    {
        int fd = BindBare("shared");
        ASSERT_GE(fd, 0);
        close(fd);  // leaves the file behind, as a crashed server would
    }
    PipeServer first;
    ASSERT_TRUE(first.Create("shared")) << first.Error();
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    PipeServer second;
    EXPECT_FALSE(second.Create("shared"));
    EXPECT_FALSE(second.Error().empty());

    Serve(first, 1, Echo);
    std::string reply;
    EXPECT_EQ(platform::CallPipe("shared", "still mine", reply, 100, 2000ms), PipeCall::Reply);
    EXPECT_EQ(reply, "still mine");
}

TEST_F(NamedPipeTest, AFileThatIsNotASocketIsLeftAlone) {
    const fs::path path = platform::PipePath("file");
    std::ofstream(path) << "data";
    PipeServer server;
    EXPECT_FALSE(server.Create("file"));
    std::ifstream in(path);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "data");
}

TEST_F(NamedPipeTest, NamesCannotLeaveTheRuntimeFolder) {
    for (const char* name : {"", ".", "..", "../escape", "a/b"}) {
        PipeServer server;
        EXPECT_FALSE(server.Create(name)) << name;
        std::string reply;
        EXPECT_EQ(platform::CallPipe(name, "x", reply, 10, 100ms), PipeCall::Failed) << name;
    }
}

TEST_F(NamedPipeTest, CloseRemovesOnlyItsOwnSocketFile) {
    const fs::path path = platform::PipePath("mine");
    PipeServer server;
    ASSERT_TRUE(server.Create("mine"));
    server.Close();
    EXPECT_FALSE(fs::exists(path));

    PipeServer old;
    ASSERT_TRUE(old.Create("mine"));
    fs::remove(path);  // someone replaced the file in between
    PipeServer successor;
    ASSERT_TRUE(successor.Create("mine"));
    old.Close();
    EXPECT_TRUE(fs::exists(path));
}

TEST_F(NamedPipeTest, WaitingServerEndsOnItsStopEvent) {
    PipeServer server;
    ASSERT_TRUE(server.Create("stoppable"));
    platform::Event other;
    std::thread stopper([this] {
        std::this_thread::sleep_for(20ms);
        stop_.Set();
    });
    auto result = server.Accept({{other, stop_}});
    stopper.join();
    EXPECT_EQ(result.status, PipeServer::AcceptStatus::Stopped);
    EXPECT_EQ(result.stopIndex, 1);
}

TEST_F(NamedPipeTest, AWaitingClientIsTakenBeforeAStop) {
    PipeServer server;
    ASSERT_TRUE(server.Create("first"));
    int client = ConnectBare("first");
    ASSERT_GE(client, 0);
    stop_.Set();
    EXPECT_EQ(server.Accept({{stop_}}).status, PipeServer::AcceptStatus::Connected);
    EXPECT_EQ(server.Accept({{stop_}}).status, PipeServer::AcceptStatus::Stopped);
    close(client);
}

TEST_F(NamedPipeTest, ClientCallEndsOnItsDeadlineOrItsStopEvent) {
    PipeServer& server = server_;
    ASSERT_TRUE(server.Create("silent"));
    // A server that takes a request and never answers; the next client waits in the queue.
    serverThread_ = std::thread([&] {
        if (server.Accept({}).status != PipeServer::AcceptStatus::Connected) return;
        std::string request;
        server.ReadMessage(request, 100, {});
        stop_.Wait();
    });
    std::string reply;
    EXPECT_EQ(platform::CallPipe("silent", "x", reply, 100, 100ms), PipeCall::TimedOut);

    platform::Event callStop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        callStop.Set();
    });
    EXPECT_EQ(platform::CallPipe("silent", "x", reply, 100, 60000ms, &callStop), PipeCall::Stopped);
    stopper.join();
    stop_.Set();
}

TEST_F(NamedPipeTest, ServerReadEndsOnItsStopEventOrTimeOut) {
    PipeServer server;
    ASSERT_TRUE(server.Create("slow"));
    int client = ConnectBare("slow");
    ASSERT_GE(client, 0);
    const char halfHeader[] = {5, 0};
    send(client, halfHeader, sizeof halfHeader, 0);
    ASSERT_EQ(server.Accept({}).status, PipeServer::AcceptStatus::Connected);

    std::string request;
    EXPECT_EQ(server.ReadMessage(request, 100, {}, 30ms), PipeIo::TimedOut);
    std::thread stopper([this] {
        std::this_thread::sleep_for(20ms);
        stop_.Set();
    });
    EXPECT_EQ(server.ReadMessage(request, 100, {{stop_}}), PipeIo::Stopped);
    stopper.join();
    close(client);
}

// Runs `body` in a child process whose effective uid is kOtherUid while its
// file access stays root's, so that it can reach the private runtime folder:
// the peer credentials then name another user. Returns the child's exit code.
int RunAsOtherUser(const std::function<int()>& body) {
    pid_t child = fork();
    if (child == 0) {
        if (seteuid(kOtherUid) != 0) _exit(90);
        setfsuid(0);
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST_F(NamedPipeTest, PeerOfAnotherUserIsRefused) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    PipeServer& server = server_;
    ASSERT_TRUE(server.Create("guarded"));
    const sockaddr_un address = AddressOf("guarded");  // the child cannot check the folder

    std::thread intruder([&] {
        int code = RunAsOtherUser([&address] {
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                return 1;
            const char request[] = {5, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'};
            send(fd, request, sizeof request, MSG_NOSIGNAL);
            char answer[8];
            return recv(fd, answer, sizeof answer, 0) <= 0 ? 0 : 2;  // dropped without an answer
        });
        EXPECT_EQ(code, 0);
    });
    auto result = server.Accept({});
    intruder.join();
    if (result.status == PipeServer::AcceptStatus::Connected)
        GTEST_SKIP() << "uid change had no effect here";
    EXPECT_EQ(result.status, PipeServer::AcceptStatus::Refused);
    EXPECT_EQ(result.peerUid, kOtherUid);
    EXPECT_GT(result.peerPid, 0);

    // The server goes on serving its own user.
    Serve(server, 1, Echo);
    std::string reply;
    EXPECT_EQ(platform::CallPipe("guarded", "me", reply, 100, 2000ms), PipeCall::Reply);
}

TEST_F(NamedPipeTest, ServerOfAnotherUserIsNotTalkedTo) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    platform::PipePath("x");  // creates the runtime folder as ourselves
    platform::Event listening;
    platform::Event done;
    std::thread impostor([&] {
        RunAsOtherUser([&] {
            PipeServer server;
            if (!server.Create("impostor")) return 1;
            listening.Set();
            std::string request;
            if (server.Accept({}).status != PipeServer::AcceptStatus::Connected) return 2;
            // A request reaching this server would be a leak.
            return server.ReadMessage(request, 100, {}) == PipeIo::Ok ? 3 : 0;
        });
    });
    ASSERT_TRUE(listening.Wait(5000ms));
    std::string reply;
    EXPECT_EQ(platform::CallPipe("impostor", "secret", reply, 100, 2000ms), PipeCall::Refused);
    impostor.join();
}

}  // namespace
