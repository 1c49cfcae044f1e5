/*
 * Exercises the endpoint server and its senders over real Unix sockets, with both sides in one
 * process except where another user is needed. The fixture runs a server on a thread of its own,
 * where the test's handler turns a message into an answer; the sender learns whether it was
 * answered, got no answer or found no endpoint. Problems the server notices are gathered as report
 * texts under a mutex. Tests whose handler stores into plain locals stop the server before reading
 * them, because joining the thread makes those values visible. Several tests write raw bytes
 * instead of using the sender function, to act as stalled, partial or foreign senders.
 */
#include "platform/Endpoint.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "platform/UniqueFd.h"
#include "platform/testing/TestSandbox.h"

namespace fs = std::filesystem;
using platform::EndpointMessage;
using platform::EndpointServer;
using platform::Milliseconds;
using platform::SendResult;
using platform::SendToEndpoint;
using Status = platform::SendResult::Status;

namespace {

// Holds one running server at a time. StopServer has to come before a second StartServer, since
// assigning to a std::thread that is still joinable ends the program.
class EndpointTest : public ::testing::Test {
protected:
    // Also runs after a failed ASSERT, so the thread is joined before its std::thread member is
    // destroyed; destroying it joinable would end the program.
    void TearDown() override { StopServer(); }

    // Serves `title` on a thread of its own with the given handler.
    void StartServer(const std::string& title, EndpointServer::Handler handler,
                     EndpointServer::Options options = {}) {
        // Replaces any report function the caller put into the options. Reports can come from the
        // server thread while the test reads them, hence the lock.
        options.report = [this](const std::string& text) {
            std::lock_guard lock(mutex_);
            reports_.push_back(text);
        };
        // The server is constructed on the test's thread, so its title is taken before StartServer
        // returns and a test can send at once. A constructor that throws also does so here, before
        // any thread exists.
        server_ = std::make_unique<EndpointServer>(title, options);
        // The handler is copied into the thread's function because the parameter is gone once
        // StartServer returns. Locals that the handler captures by reference are still the test's
        // to keep alive.
        thread_ = std::thread([this, handler] { server_->Run(stop_, handler); });
    }
    void StopServer() {
        // Nothing was started, or the server was stopped already: this lets TearDown follow a test
        // that called StopServer itself.
        if (!thread_.joinable()) return;
        stop_.Set();
        // The join comes before the reset because Run is still using the server object until the
        // thread ends.
        thread_.join();
        server_.reset();
    }
    std::vector<std::string> Reports() {
        std::lock_guard lock(mutex_);
        // Returns a copy made under the lock, so the caller can go through it while the server
        // adds more.
        return reports_;
    }

    // Sends with the fixed parameter 7, which handlers and checks below rely on; a test that needs
    // another parameter calls SendToEndpoint directly.
    static SendResult Send(const std::string& title, const std::string& text,
                           Milliseconds timeout = Milliseconds(5000)) {
        return SendToEndpoint(title, platform::kCopyDataMessage, 7,
                              {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                              timeout);
    }

    // Declared first because base_ is initialised from it, and members are destroyed in reverse
    // order, so the folder outlasts the server and its socket.
    platform::testing::TestSandbox sandbox_{"kelm-ep",
                                            platform::testing::TestSandbox::UserFolders::Inside};
    const fs::path base_ = sandbox_.Path();
    platform::Event stop_;
    std::unique_ptr<EndpointServer> server_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> reports_;
};

// The handler answers 1 for a message with data and 0 for an empty one, so an answer of 0 has to
// be told apart from no answer by the status.
TEST_F(EndpointTest, DeliversTheMessageAndReturnsTheAnswer) {
    std::vector<EndpointMessage> received;
    StartServer("collector", [&](const EndpointMessage& m) -> std::optional<std::uint32_t> {
        received.push_back(m);
        return m.data.empty() ? 0u : 1u;
    });
    SendResult result = Send("collector", "<command/>");
    EXPECT_EQ(result.status, Status::Answered);
    EXPECT_EQ(result.answer, 1u);
    result = Send("collector", "");
    EXPECT_EQ(result.status, Status::Answered);
    EXPECT_EQ(result.answer, 0u) << "an empty message is still a message";
    StopServer();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].message, platform::kCopyDataMessage);
    EXPECT_EQ(received[0].parameter, 7u);
    EXPECT_EQ(std::string(received[0].data.begin(), received[0].data.end()), "<command/>");
}

TEST_F(EndpointTest, LargeMessagesArriveWhole) {
    // 3 << 20 is 3,145,728 bytes, more than one read is likely to bring. The different last byte
    // makes a lost or misplaced tail show up in the comparison.
    std::string big(3 << 20, 'x');
    big.back() = 'y';
    std::string seen;
    StartServer("big", [&](const EndpointMessage& m) -> std::optional<std::uint32_t> {
        seen.assign(m.data.begin(), m.data.end());
        return 1u;
    });
    EXPECT_EQ(Send("big", big).status, Status::Answered);
    StopServer();
    EXPECT_EQ(seen, big);
}

TEST_F(EndpointTest, NoSocketOrAStaleOneMeansNoEndpoint) {
    EXPECT_EQ(Send("nobody", "x").status, Status::NoEndpoint);

    // A socket whose server died: bound, never listened on.
    const fs::path stale = *platform::EndpointPath("dead");
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, stale.c_str());
    // Binding creates the socket file and closing the descriptor leaves it behind, so a connection
    // to it is refused although the path exists.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    EXPECT_EQ(Send("dead", "x").status, Status::NoEndpoint);
    EXPECT_FALSE(platform::EndpointServed("dead"));
    EXPECT_FALSE(platform::EndpointServed("nobody"));

    // A new server takes the stale socket over.
    StartServer("dead", [](const EndpointMessage&) { return std::optional<std::uint32_t>(5); });
    EXPECT_EQ(Send("dead", "x").answer, 5u);
}

TEST_F(EndpointTest, LookingForAServedTitleSendsNothingAndIsNoBrokenMessage) {
    std::atomic<int> handled{0};
    StartServer("window", [&](const EndpointMessage&) {
        ++handled;
        return std::optional<std::uint32_t>(1);
    });
    EXPECT_TRUE(platform::EndpointServed("window"));
    EXPECT_TRUE(platform::EndpointServed("window"));
    // The server takes the looks in turn; a message after them is answered.
    EXPECT_EQ(Send("window", "x").answer, 1u);
    EXPECT_EQ(handled, 1);
    EXPECT_TRUE(Reports().empty());
}

TEST_F(EndpointTest, OfServersStartingTogetherOverAStaleSocketExactlyOneServes) {
    const fs::path stale = *platform::EndpointPath("contested");
    for (int round = 0; round < 200; ++round) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, stale.c_str());
        // Binding fails if the file exists, so this also shows that the server of the previous
        // round removed its socket when its vector was destroyed.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);

        // Each server that believes it took the title must be the one found by it;
        // one that removed the socket of another leaves that one serving nobody.
        std::atomic<int> started{0};
        std::vector<std::unique_ptr<EndpointServer>> servers(4);
        std::vector<std::thread> threads;
        for (auto& server : servers) {
            threads.emplace_back([&] {
                // A spinning start line: no thread goes on until all four have counted themselves,
                // which makes their constructors overlap as closely as possible.
                ++started;
                while (started < 4) {
                }
                try {
                    // A server that finds the title taken throws, which leaves its slot null; the
                    // slots that are not null are counted below. Each thread writes only its own
                    // slot, so no lock is needed.
                    server = std::make_unique<EndpointServer>("contested");
                } catch (const std::runtime_error&) {
                }
            });
        }
        for (auto& thread : threads) thread.join();
        int serving = 0;
        for (const auto& server : servers) serving += server != nullptr;
        ASSERT_EQ(serving, 1) << "round " << round;
    }
}

TEST_F(EndpointTest, AnUnansweredMessageTimesOutAndTheServerGoesOn) {
    StartServer("hung", [](const EndpointMessage& m) -> std::optional<std::uint32_t> {
        // Send passes 7 and so gets no answer within its 100 ms; the direct call below passes 8
        // and is answered.
        if (m.parameter == 7) return std::nullopt;
        return 1u;
    });
    EXPECT_EQ(Send("hung", "x", Milliseconds(100)).status, Status::NoAnswer);
    SendResult result = SendToEndpoint("hung", 1, 8, {}, Milliseconds(5000));
    EXPECT_EQ(result.status, Status::Answered) << "a held sender does not block the next one";
}

TEST_F(EndpointTest, AServerThatHangsUpIsNoAnswer) {
    EndpointServer::Options options;
    // The limit is inclusive: 5 bytes are refused and reported, while exactly 4 bytes are
    // answered.
    options.maxDataLength = 4;
    StartServer(
        "small", [](const EndpointMessage&) { return std::optional<std::uint32_t>(1); }, options);
    EXPECT_EQ(Send("small", "12345").status, Status::NoAnswer);
    EXPECT_EQ(Send("small", "1234").status, Status::Answered);
    StopServer();
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_NE(Reports()[0].find("5 bytes"), std::string::npos);
}

TEST_F(EndpointTest, AStalledSenderIsDroppedAfterTheReceiveTimeout) {
    EndpointServer::Options options;
    options.receiveTimeout = Milliseconds(50);
    StartServer(
        "slow", [](const EndpointMessage&) { return std::optional<std::uint32_t>(1); }, options);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, server_->Path().c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Three bytes are fewer than the 12 of a full header, so the server is left waiting in the
    // middle of it until its 50 ms are over.
    ASSERT_EQ(::write(fd, "\x4a\0\0", 3), 3);  // part of a header, then nothing
    char byte;
    EXPECT_EQ(::read(fd, &byte, 1), 0) << "the server closes without answering";
    ::close(fd);
    EXPECT_EQ(Send("slow", "x").status, Status::Answered);
}

// A sender that connects and says nothing, as long as it lives; an invalid
// one when the server did not take the connection within seconds.
platform::UniqueFd ConnectSilently(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        // Non-blocking, because a blocking connect would wait inside the kernel while the queue is
        // full and never come back to the deadline check.
        platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return fd;
        // On a non-blocking Unix socket EAGAIN means that the listen queue is full, which passes
        // once the server accepts; another error would not go away by waiting. Each try uses a
        // fresh socket.
        if (errno != EAGAIN) return platform::UniqueFd();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < end);
    return platform::UniqueFd();
}

// Senders that connect and say nothing (more of them than a listening socket
// queues) hold up neither the message of another sender nor its connection,
// however long the server would wait for them.
TEST_F(EndpointTest, SilentSendersDelayNoOther) {
    EndpointServer::Options options;
    // Six times as long as the real sender below waits, so its answer cannot be owed to silent
    // senders having been dropped in the meantime.
    options.receiveTimeout = Milliseconds(60000);
    StartServer(
        "window",
        [](const EndpointMessage& m) { return std::optional<std::uint32_t>(m.parameter); },
        options);
    // Keeps the descriptors open; letting one go would hang up and turn a silent sender into a
    // finished one.
    std::vector<platform::UniqueFd> silent;
    for (int i = 0; i < 100; ++i) {
        silent.push_back(ConnectSilently(server_->Path()));
        ASSERT_GE(silent.back().get(), 0) << "sender " << i << " could not connect";
    }
    const SendResult result = SendToEndpoint("window", 2123, 9, {}, Milliseconds(10000));
    EXPECT_EQ(result.status, Status::Answered);
    // The handler answers with the parameter it got, so 9 shows that the answer belongs to this
    // message.
    EXPECT_EQ(result.answer, 9u);
    // The text after the check is evaluated only when the check fails, that is when there is a
    // first report to show.
    EXPECT_TRUE(Reports().empty()) << Reports().front();
}

// A sender that announces a large message and sends only part of it holds
// only what it sent, and is dropped at the receive time-out like any other.
TEST_F(EndpointTest, TheMemoryOfAMessageFollowsTheBytesThatCame) {
    EndpointServer::Options options;
    options.receiveTimeout = Milliseconds(200);
    StartServer(
        "collector", [](const EndpointMessage&) { return std::optional<std::uint32_t>(1); },
        options);
    std::vector<platform::UniqueFd> senders;
    for (int i = 0; i < 50; ++i) {
        senders.push_back(ConnectSilently(server_->Path()));
        ASSERT_GE(senders.back().get(), 0);
        // 256 MiB announced, 12 bytes sent: announced in full, fifty of these
        // would need 12.5 GiB.
        const unsigned char header[12] = {0x4a, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
        // The length is in the last four header bytes, lowest byte first: 00 00 00 10 is
        // 0x10000000, or 268,435,456 bytes.
        ASSERT_EQ(::send(senders.back().get(), header, sizeof header, MSG_NOSIGNAL), 12);
        ASSERT_EQ(::send(senders.back().get(), "partly", 6, MSG_NOSIGNAL), 6);
    }
    EXPECT_EQ(Send("collector", "whole").status, Status::Answered);
    for (auto& sender : senders) {
        char byte;
        // A hang-up makes the descriptor ready for reading as well, so this returns as soon as the
        // server drops the sender.
        platform::WaitAny({platform::Waitable(sender.get(), POLLIN)}, Milliseconds(10000));
        // Zero means the other end was closed. A connection still open would give -1 at once
        // because of MSG_DONTWAIT, so the test fails instead of hanging.
        EXPECT_EQ(::recv(sender.get(), &byte, 1, MSG_DONTWAIT), 0) << "dropped unanswered";
    }
}

TEST_F(EndpointTest, SocketIsPrivateAndRemovedWithTheServer) {
    StartServer("private", [](const EndpointMessage&) { return std::optional<std::uint32_t>(1); });
    // Copied while the server exists, since StopServer destroys it and the path is needed
    // afterwards.
    const fs::path path = server_->Path();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_THROW(EndpointServer("private"), std::runtime_error) << "one live server per title";
    StopServer();
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(EndpointTest, TitlesThatWouldNameAnotherPathAreRefused) {
    // A title becomes a file name in the endpoint folder, so an empty one, a dot name or one with
    // a slash would lead elsewhere. The path, the server and the sender each have to refuse it.
    for (const char* title : {"", ".", "..", "a/b", "../x"}) {
        EXPECT_FALSE(platform::EndpointPath(title)) << title;
        EXPECT_THROW(EndpointServer{title}, std::runtime_error) << title;
        EXPECT_EQ(Send(title, "x").status, Status::NoEndpoint) << title;
    }
    // A Unix socket address on Linux has room for 108 bytes of path, so 200 characters cannot fit.
    EXPECT_FALSE(platform::EndpointPath(std::string(200, 'a')));
    // The explicit length keeps the zero byte inside the title; built from the bare literal, the
    // view would end after "a".
    EXPECT_FALSE(platform::EndpointPath(std::string_view("a\0b", 3)));
}

TEST_F(EndpointTest, ASenderOfAnotherUserIsRefused) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // Atomic because the handler would count on the server thread.
    std::atomic<int> handled{0};
    StartServer("guarded", [&](const EndpointMessage&) -> std::optional<std::uint32_t> {
        ++handled;
        return 1u;
    });
    const fs::path path = server_->Path();
    // Let the other user reach the socket, so that only the peer check stands in the way.
    ::chmod(base_.c_str(), 0755);
    ::chmod(path.parent_path().c_str(), 0755);
    ::chmod(path.c_str(), 0666);
    // Only the child changes its user, so the test program stays root. It leaves through _exit,
    // which skips the test framework's and the parent's exit handlers, and its status names the
    // step: 2 for the user change, 3 for the connection, 5 for an answer received.
    pid_t child = ::fork();
    if (child == 0) {
        if (::setuid(65534) != 0) _exit(2);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(3);
        // A complete header announcing no data, so a missing answer cannot be put down to an
        // unfinished message.
        const unsigned char message[12] = {0x4a, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        // The server may hang up before the message is written: that is a refusal too.
        [[maybe_unused]] auto sent = ::send(fd, message, sizeof message, MSG_NOSIGNAL);
        unsigned char answer[4];
        // Both an orderly end (0) and a reset connection (-1) count as refusal.
        _exit(::read(fd, answer, sizeof answer) <= 0 ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::chmod(path.parent_path().c_str(), 0700);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the foreign sender got an answer or could not connect";
    StopServer();
    EXPECT_EQ(handled.load(), 0);
    ASSERT_EQ(Reports().size(), 1u);
    // The report has to name the user id that the child switched to.
    EXPECT_NE(Reports()[0].find("65534"), std::string::npos);
}

}  // namespace
