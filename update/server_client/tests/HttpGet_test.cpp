// GET and the retried download against real loopback servers.
#include "update/server_client/HttpGet.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "tools/update-server/FakeUpdateServer.h"
#include "update/server_client/HttpStatusText.h"
#include "update/server_client/tests/ServerClientTesting.h"

using namespace Zuv::Service;
using kelm::tools::FakeUpdateServer;
using kelm::tools::ServerFault;
using testing_support::RawHttpPeer;
using testing_support::ShortTimings;
using testing_support::TempFolder;
using testing_support::Wide;

namespace {

// A fixed start value gives the same bytes on each run, so a failure can be repeated. Because the
// bytes follow no simple pattern, a piece that a resumed download lost, doubled or put in the
// wrong place shows up in a plain comparison.
std::string PatternBytes(size_t size) {
    std::string bytes(size, '\0');
    uint32_t state = 12345;
    for (auto& byte : bytes) {
        // The multiplication is meant to overflow; unsigned arithmetic wraps at 32 bits. The next
        // line takes bits 16 to 23, because the low bits of such a generator repeat after a short
        // period.
        state = state * 1103515245 + 12345;
        byte = static_cast<char>(state >> 16);
    }
    return bytes;
}

// Members are destroyed in reverse order, so the server goes before the folder it works in. Keep
// folder_ declared ahead of server_.
class HttpGetTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<FakeUpdateServer>(folder_.Path() / "server");
        // A fatal failure in SetUp keeps the test body from running, so the tests can use server_
        // without checking it.
        ASSERT_TRUE(server_->Start());
        // The cut offsets and request counts in the tests below are worked out from this size of
        // 10000 bytes.
        object_ = PatternBytes(10000);
        server_->SetObject(7, object_);
    }
    std::wstring Url(const std::string& pathAndQuery) const {
        return Wide("http://" + server_->Address() + "/" + pathAndQuery);
    }
    // The objid here has to be the number that SetUp gave to SetObject.
    std::wstring ObjectUrl() const { return Url("getobj.aspx?deviceid=NVX-001-00000042&objid=7"); }

    TempFolder folder_;
    ShortTimings timings_;
    std::unique_ptr<FakeUpdateServer> server_;
    std::string object_;
};

// The peer sends a canned answer and records what it was sent. The whole request is compared as
// one string, so a header that the HTTP library adds on its own, or a change in their order, fails
// the test.
TEST(HttpGetRawTest, SendsExactlyTheRequestLineAndHeaders) {
    TempFolder folder;
    RawHttpPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    std::string port = std::to_string(peer.Port());
    std::wstring url = L"http://127.0.0.1:" + Wide(port) +
                       L"/nvx/getinfo.aspx?deviceid=NVX-001-00000042&appversion=1.0.0.7";
    std::string body;
    request_error error;
    ASSERT_TRUE(HttpGet(url, body, error, false)) << error.code;
    EXPECT_EQ(body, "hello");
    ASSERT_EQ(peer.Requests().size(), 1u);
    EXPECT_EQ(peer.Requests()[0],
              "GET /nvx/getinfo.aspx?deviceid=NVX-001-00000042&appversion=1.0.0.7 HTTP/1.1\r\n"
              "Host: 127.0.0.1:" +
                  port +
                  "\r\n"
                  "Accept: */*\r\n"
                  "User-Agent: TAVO\r\n"
                  "\r\n");
}

// A redirection's body is no reply: taken as one, a cache would keep it as
// the object. The redirection is not followed either.
TEST(HttpGetRawTest, ARedirectionFailsWithItsStatusWithoutBeingFollowed) {
    TempFolder folder;
    for (const char* status : {"301 Moved Permanently", "302 Found", "307 Temporary Redirect"}) {
        SCOPED_TRACE(status);
        // If the client did follow the Location, the error would come from the second address and
        // not carry the status checked below.
        RawHttpPeer peer(std::string("HTTP/1.1 ") + status +
                         "\r\nLocation: http://127.0.0.1:1/elsewhere\r\nContent-Length: 5\r\n"
                         "Connection: close\r\n\r\nmoved");
        std::string port = std::to_string(peer.Port());
        std::string body = "old";
        request_error error;
        EXPECT_FALSE(
            HttpGet(L"http://127.0.0.1:" + Wide(port) + L"/getobj.aspx", body, error, false));
        // std::stoi stops at the first character that is not a digit, so "301 Moved Permanently"
        // gives 301.
        EXPECT_EQ(error.code, static_cast<uint32_t>(std::stoi(status)));
        EXPECT_FALSE(error.message.empty());
        EXPECT_EQ(body, "old");
        EXPECT_EQ(peer.Requests().size(), 1u);
    }
}

TEST_F(HttpGetTest, ReplacesTheBodyWithTheReply) {
    std::string body = "left over";
    request_error error;
    ASSERT_TRUE(HttpGet(ObjectUrl(), body, error, false));
    EXPECT_EQ(body, object_);
}

TEST_F(HttpGetTest, AnErrorStatusFailsWithTheTableTextAndKeepsTheBody) {
    // A fault is used up by one request, so each pass queues its own. An error page is not stored
    // as the body: the caller's text stays, which lets a retry resume from the bytes it already
    // has.
    for (int status : {404, 490, 503, 599}) {
        server_->AddFault("getobj.aspx", ServerFault::Status(status));
        std::string body = "kept";
        request_error error;
        EXPECT_FALSE(HttpGet(ObjectUrl(), body, error, false)) << status;
        EXPECT_EQ(error.code, static_cast<uint32_t>(status));
        EXPECT_EQ(error.message, GetHttpStatusText(status));
        EXPECT_EQ(body, "kept");
    }
}

// The last argument turns resuming on: what is in body counts as received. Here the first 3000
// bytes of the reply are skipped and the other 7000 appended.
TEST_F(HttpGetTest, AResumedGetAppendsOnlyTheBytesNotYetReceived) {
    std::string body = object_.substr(0, 3000);
    request_error error;
    ASSERT_TRUE(HttpGet(ObjectUrl(), body, error, true));
    EXPECT_EQ(body, object_);
}

TEST_F(HttpGetTest, AResumeBeyondTheEndOfTheReplyFails) {
    // The body is five bytes longer than the object, so no reply can continue it. That must be an
    // error, not a success with nothing to add, and the body stays as it was.
    std::string body = object_ + "extra";
    request_error error;
    EXPECT_FALSE(HttpGet(ObjectUrl(), body, error, true));
    EXPECT_NE(error.code, 0u);
    EXPECT_EQ(body, object_ + "extra");
}

// Unlike an error status, a break in the middle of a good reply leaves its partial bytes in body.
// HttpGetWithRetry depends on this to go on from the point of the break.
TEST_F(HttpGetTest, ABrokenConnectionKeepsTheBytesReceivedAndReportsTheTransportError) {
    server_->AddFault("getobj.aspx", ServerFault::CutAfter(3000));
    std::string body;
    request_error error;
    EXPECT_FALSE(HttpGet(ObjectUrl(), body, error, false));
    EXPECT_EQ(body, object_.substr(0, 3000));
    EXPECT_NE(error.code, 0u);
    // error.code carries both HTTP statuses and curl's result codes. The curl codes lie below 400,
    // so a value under that cannot be mistaken for an HTTP error status.
    EXPECT_LT(error.code, 400u);
    EXPECT_FALSE(error.message.empty());
}

TEST_F(HttpGetTest, TransportFailuresAreReportedNotThrown) {
    struct Case {
        const char* what;
        ServerFault fault;
    };
    const Case cases[] = {
        {"connection closed without an answer", ServerFault::Close()},
        {"server stalls longer than the stall limit",
         ServerFault::Delay(std::chrono::milliseconds(3000))},
    };
    // The server waits 3000 ms while a stall is cut off after 150 ms, so the request has to end
    // long before the answer comes.
    ShortTimings quick([] {
        auto timings = ShortTimings::Fast();
        timings.stall = std::chrono::milliseconds(150);
        return timings;
    }());
    for (const auto& c : cases) {
        server_->AddFault("getobj.aspx", c.fault);
        std::string body;
        request_error error;
        EXPECT_FALSE(HttpGet(ObjectUrl(), body, error, false)) << c.what;
        EXPECT_NE(error.code, 0u) << c.what;
        EXPECT_FALSE(error.message.empty()) << c.what;
    }
}

// The server holds its reply long after the cancel (a request that ignored
// it would succeed then); the cancel ends the request as a failure and
// leaves the caller's body alone.
TEST_F(HttpGetTest, ACancelledRequestIsAbandonedWhileTheServerHoldsItsReply) {
    // With a stall limit of ten minutes, only the cancel can end the request before the server
    // answers at 20 seconds.
    ShortTimings patient([] {
        auto timings = ShortTimings::Fast();
        timings.stall = std::chrono::minutes(10);
        return timings;
    }());
    server_->AddFault("getobj.aspx", ServerFault::Delay(std::chrono::seconds(20)));
    std::atomic<bool> cancelled{false};
    std::thread canceller([&] {
        // Waiting until the server has logged the request makes the cancel hit one that is under
        // way, not one that has yet to start.
        while (server_->Requests().empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        cancelled = true;
    });
    std::string body = "kept";
    request_error error;
    // The flag is atomic because the canceller thread writes it while the request reads it through
    // this callback.
    EXPECT_FALSE(HttpGet(ObjectUrl(), body, error, false, [&] { return cancelled.load(); }));
    // The thread must be joined on every path, since destroying a joinable std::thread ends the
    // program. The check above is therefore an EXPECT, which does not return early.
    canceller.join();
    EXPECT_EQ(error.code, static_cast<uint32_t>(CURLE_ABORTED_BY_CALLBACK));
    EXPECT_FALSE(error.message.empty());
    EXPECT_EQ(body, "kept");
}

// A server that sends a byte now and then never stalls, but below the floor
// rate it holds the queue, and every device behind it, for hours. The guard
// only ends a request that ignores the floor.
TEST_F(HttpGetTest, ATricklingServerFailsOnceItStaysBelowTheFloorRate) {
    auto timings = ShortTimings::Fast();
    // One byte every 20 ms is about 50 bytes a second, well under this floor of 1000. The whole
    // object would take some 200 seconds, yet no single gap is long enough to count as a stall.
    timings.lowSpeedBytes = 1000;
    timings.lowSpeedTime = std::chrono::seconds(1);
    ShortTimings floor(timings);
    const auto started = std::chrono::steady_clock::now();
    const auto guard = [&] {
        return std::chrono::steady_clock::now() - started > std::chrono::seconds(20);
    };

    server_->AddFault("getobj.aspx", ServerFault::Trickle(std::chrono::milliseconds(20)));
    std::string body;
    request_error error;
    EXPECT_FALSE(HttpGet(ObjectUrl(), body, error, false, guard));
    // The code tells the two endings apart: the floor gives a timeout, whereas the guard would
    // give CURLE_ABORTED_BY_CALLBACK.
    EXPECT_EQ(error.code, static_cast<uint32_t>(CURLE_OPERATION_TIMEDOUT));
    EXPECT_LT(body.size(), object_.size());

    // Each resumed attempt reads the reply from its start at the same pace:
    // the retried download gives up instead of trickling on.
    for (int attempt = 0; attempt < 100; ++attempt)
        server_->AddFault("getobj.aspx", ServerFault::Trickle(std::chrono::milliseconds(20)));
    EXPECT_FALSE(HttpGetWithRetry(ObjectUrl(), body, error, guard));
    EXPECT_EQ(error.code, static_cast<uint32_t>(CURLE_OPERATION_TIMEDOUT));
}

// A cancel also ends the pauses and attempts of a retried download, which
// would otherwise go on until its give-up time.
TEST_F(HttpGetTest, ACancelledRetriedDownloadStopsRetrying) {
    // The give-up time is set far out of reach and the server has more 503 faults than the test
    // can use, so only the callback can end the loop.
    auto timings = ShortTimings::Fast();
    timings.retryGiveUp = std::chrono::minutes(10);
    ShortTimings patient(timings);
    for (int i = 0; i < 1000; ++i) server_->AddFault("getobj.aspx", ServerFault::Status(503));
    std::string body;
    request_error error;
    // The callback turns true once the third request is logged. Exactly three requests show that
    // the cancel is honoured before a fourth attempt starts.
    EXPECT_FALSE(HttpGetWithRetry(ObjectUrl(), body, error,
                                  [this] { return server_->Requests().size() >= 3; }));
    EXPECT_EQ(server_->Requests().size(), 3u);
}

// The object of 10000 bytes meets a limit of 4096. Part of the reply may already be in body when
// the request fails, but never more than the limit.
TEST_F(HttpGetTest, RefusesAReplyLargerThanTheLimit) {
    auto timings = ShortTimings::Fast();
    timings.maxBodyBytes = 4096;
    ShortTimings small(timings);
    std::string body;
    request_error error;
    EXPECT_FALSE(HttpGet(ObjectUrl(), body, error, false));
    EXPECT_LE(body.size(), 4096u);
    EXPECT_NE(error.code, 0u);
    EXPECT_EQ(error.message, L"Ответ сервера слишком велик");
}

// What a person reads of it is a fixed text of ours, never the HTTP
// library's English one.
TEST(HttpGetOtherTest, NothingListeningFailsWithATransportError) {
    TempFolder folder;
    testing_support::RefusingPort refusing;
    std::string port = std::to_string(refusing.Port());
    std::string body;
    request_error error;
    EXPECT_FALSE(HttpGet(L"http://127.0.0.1:" + Wide(port) + L"/getinfo.aspx", body, error, false));
    EXPECT_NE(error.code, 0u);
    EXPECT_EQ(error.message, L"Не удалось подключиться к серверу");
}

TEST(HttpGetOtherTest, OnlyHttpAndHttpsAreSpoken) {
    TempFolder folder;
    // The file really exists, so the request can only fail because of its scheme. curl itself can
    // read file addresses, which would otherwise let a URL return local files.
    std::ofstream(folder.Path() / "secret") << "secret";
    std::string body;
    request_error error;
    EXPECT_FALSE(HttpGet(L"file://" + std::wstring(folder.Path().wstring()) + L"/secret", body,
                         error, false));
    EXPECT_TRUE(body.empty());
}

TEST(HttpGetOtherTest, HttpsChecksTheServerCertificate) {
    TempFolder folder;
    auto cert = folder.Path() / "cert.pem";
    auto key = folder.Path() / "key.pem";
    // The certificate is signed by its own key, so no known authority vouches for it. The key is
    // written without a passphrase because nobody is there to type one. The test needs the openssl
    // tool on the path.
    std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout " +
        key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    FakeUpdateServer server(folder.Path() / "server", kelm::tools::TlsFiles{cert, key});
    ASSERT_TRUE(server.Start());
    // The server has an answer ready for this device, so a client that accepted the certificate
    // would succeed.
    server.SetInfo("NVX-001-00000042", "<response/>");

    std::string address = server.Address();
    std::string body;
    request_error error;
    EXPECT_FALSE(HttpGet(L"https://" + Wide(address) + L"/getinfo.aspx?deviceid=NVX-001-00000042",
                         body, error, false));
    EXPECT_EQ(error.code, 60u);  // the self-signed certificate is refused
    // The check happens during the TLS handshake, before any HTTP is sent, so the device id in the
    // address never reaches the server.
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(HttpGetTest, RetriedDownloadResumesAfterEachBreakUntilTheWholeObjectArrived) {
    // Cuts count from the start of the reply. The first attempt brings 3000 bytes, the second
    // reaches 7000 and so adds 4000, and the third brings the last 3000, which makes three
    // requests.
    server_->AddFault("getobj.aspx", ServerFault::CutAfter(3000));
    server_->AddFault("getobj.aspx", ServerFault::CutAfter(7000));
    // The retried download has to drop old content before its first attempt. Otherwise these 32
    // bytes would count as received and the first 32 bytes of the object would be skipped.
    std::string body = "stale bytes of an earlier object";
    request_error error;
    ASSERT_TRUE(HttpGetWithRetry(ObjectUrl(), body, error));
    EXPECT_EQ(body, object_);
    EXPECT_EQ(server_->Requests().size(), 3u);
}

TEST_F(HttpGetTest, RetriedDownloadGivesUpAfterTheGiveUpTimeWithoutProgress) {
    for (int i = 0; i < 1000; ++i) server_->AddFault("getobj.aspx", ServerFault::Status(503));
    auto started = std::chrono::steady_clock::now();
    std::string body;
    request_error error;
    EXPECT_FALSE(HttpGetWithRetry(ObjectUrl(), body, error));
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(error.code, 503u);
    EXPECT_GE(elapsed, ShortTimings::Fast().retryGiveUp);
    // The pause between attempts bounds how often the server is asked.
    size_t attempts = server_->Requests().size();
    EXPECT_GE(attempts, 2u);
    // This allows the first attempt, one for each 10 ms pause that fits into 300 ms, and one to
    // spare: 32 in all. The numbers are written out here, so a change to the give-up time or pause
    // in ShortTimings::Fast() must be carried over.
    EXPECT_LE(attempts, 1u + 300u / 10u + 1u);
}

TEST_F(HttpGetTest, RetriedDownloadKeepsGoingWhileBytesArrive) {
    // Each attempt brings 1000 more bytes; the gaps between them add up to
    // more than the give-up time, but no single gap reaches it.
    auto timings = ShortTimings::Fast();
    // An attempt has 400 ms to spare, so a busy machine does not end it early.
    timings.retryGiveUp = std::chrono::milliseconds(500);
    // Nine pauses of 100 ms make 900 ms, more than the 500 ms allowed without progress. The
    // download succeeds only if the clock starts again whenever new bytes arrive.
    timings.retryPause = std::chrono::milliseconds(100);
    ShortTimings slow(timings);
    // The cuts run from 1000 to 9000, which is nine faults. The tenth request is answered in full,
    // hence the ten requests expected below.
    for (size_t cut = 1000; cut < object_.size(); cut += 1000) {
        server_->AddFault("getobj.aspx", ServerFault::CutAfter(cut));
    }
    std::string body;
    request_error error;
    ASSERT_TRUE(HttpGetWithRetry(ObjectUrl(), body, error));
    EXPECT_EQ(body, object_);
    EXPECT_EQ(server_->Requests().size(), 10u);
}

// Only the address differs from the object downloads, so the retry function tells the two kinds of
// request apart by it. There is just one fault: a second attempt would not meet it, so the 500 and
// the single request show that none was made.
TEST_F(HttpGetTest, InformationRequestsAreTriedOnce) {
    server_->AddFault("getinfo.aspx", ServerFault::Status(500));
    std::string body;
    request_error error;
    EXPECT_FALSE(
        HttpGetWithRetry(Url("getinfo.aspx?deviceid=NVX-001-00000042&appversion=1"), body, error));
    EXPECT_EQ(error.code, 500u);
    EXPECT_EQ(server_->Requests().size(), 1u);
}

}  // namespace
