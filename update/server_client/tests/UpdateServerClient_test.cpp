// Base URL forms, the page URLs and the POSTs of the client.
#include "update/server_client/UpdateServerClient.h"

#include <gtest/gtest.h>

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

// Checks the URLs the client builds and the requests its POST methods send. The URL tests only
// read strings back from a client and need no server. The header test uses RawHttpPeer, because it
// compares the request byte for byte. The fixture tests use FakeUpdateServer, which can be told to
// fail a page and splits each request into method, page, headers and body.
TEST(UpdateServerClientTest, BaseUrlForms) {
    struct Case {
        const wchar_t* address;
        const wchar_t* baseUrl;
    };
    const Case cases[] = {
        {L"update.example.net:8080/nvx", L"http://update.example.net:8080/nvx/"},
        {L"https://update.example.net/", L"https://update.example.net/"},
        {L"http://10.0.0.5", L"http://10.0.0.5/"},
        {L"HTTP://update.example.net", L"http://HTTP://update.example.net/"},
        {L"update.example.net\\", L"http://update.example.net\\"},
        {L"", L"http:///"},
        {L"fw.kelm.ru/nvx", L"http://update.kelm.ru/nvx/"},
        {L"https://fw.kelm.ru:8443", L"https://update.kelm.ru:8443/"},
    };
    for (const auto& c : cases) {
        CUpdateServerClient client(c.address, L"");
        // Copying wide characters one by one into a narrow string works because these addresses
        // are ASCII.
        EXPECT_EQ(client.GetBaseUrl(), c.baseUrl)
            << std::string(c.address, c.address + wcslen(c.address));
    }
}

TEST(UpdateServerClientTest, PageUrls) {
    CUpdateServerClient client(L"127.0.0.1:8080", L"");
    EXPECT_EQ(client.GetInfoUrl(L"NVX-001-00000042", L"1.2.0.15"),
              L"http://127.0.0.1:8080/getinfo.aspx?deviceid=NVX-001-00000042&appversion=1.2.0.15");
    // 4294967295 is the largest 32-bit unsigned value; formatted as signed it would appear as -1.
    EXPECT_EQ(client.GetObjectUrl(L"NVX-001-00000042", 4294967295u),
              L"http://127.0.0.1:8080/getobj.aspx?deviceid=NVX-001-00000042&objid=4294967295");
    EXPECT_EQ(client.GetObjectUrl(L"001-00000042", 0),
              L"http://127.0.0.1:8080/getobj.aspx?deviceid=001-00000042&objid=0");
}

TEST(UpdateServerClientTest, QueryValuesCannotAddParametersOrPaths) {
    CUpdateServerClient client(L"127.0.0.1", L"");
    // The separators &, =, / and # are percent-encoded, so a value stays inside its own parameter.
    // A space becomes %20, and Ж becomes its two UTF-8 bytes, %D0%96.
    EXPECT_EQ(
        client.GetInfoUrl(L"X&objid=1 /../Ж", L"1#2"),
        L"http://127.0.0.1/getinfo.aspx?deviceid=X%26objid%3D1%20%2F..%2F%D0%96&appversion=1%232");
}

TEST(UpdateServerClientTest, PostSendsExactlyTheFixedHeadersAndTheBody) {
    TempFolder folder;
    RawHttpPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK");
    std::string port = std::to_string(peer.Port());
    CUpdateServerClient client(Wide("127.0.0.1:" + port + "/nvx"), L"");
    request_error error;
    // The old text shows that Post replaces the reply instead of appending to it.
    std::string reply = "old reply";
    const std::string body = "<fw_update_report>\r\n</fw_update_report>";
    ASSERT_TRUE(client.Post(body, L"getinfo.aspx", error, reply));
    EXPECT_EQ(reply, "OK");
    // Must hold before the element is read below; it also shows that a successful post is sent
    // once.
    ASSERT_EQ(peer.Requests().size(), 1u);
    // The whole request is compared, so an added, missing or reordered header fails the test.
    EXPECT_EQ(peer.Requests()[0],
              "POST /nvx/getinfo.aspx HTTP/1.1\r\n"
              "Host: 127.0.0.1:" +
                  port +
                  "\r\n"
                  "Content-Type: TAVO_WARNINGS\r\n"
                  "Pragma: no-cache\r\n"
                  "Accept: */*\r\n"
                  "User-Agent: TAVO_WRITE\r\n"
                  "Content-Length: " +
                  std::to_string(body.size()) +
                  "\r\n"
                  "\r\n" +
                  body);
}

class ClientPostTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server_.Start()); }
    // Must stay ahead of server_, which is built from its path.
    TempFolder folder_;
    ShortTimings timings_;
    FakeUpdateServer server_{folder_.Path() / "server"};
};

TEST_F(ClientPostTest, PostErrorStatusFailsWithTheTableTextAndAnEmptyReply) {
    server_.AddFault("getinfo.aspx", ServerFault::Status(503));
    CUpdateServerClient client(Wide(server_.Address()), L"");
    request_error error;
    std::string reply = "old";
    EXPECT_FALSE(client.Post("<x/>", L"getinfo.aspx", error, reply));
    EXPECT_EQ(error.code, 503u);
    // The message comes from the status table, not from the server's answer.
    EXPECT_EQ(error.message, GetHttpStatusText(503));
    // The earlier content must be cleared, so that a caller cannot take it for the failed
    // request's answer.
    EXPECT_TRUE(reply.empty());
}

TEST_F(ClientPostTest, ScanDataGoesToItsPage) {
    CUpdateServerClient client(Wide(server_.Address()), L"");
    request_error error;
    const std::string document(100000,
                               'S');  // large enough that no "100 Continue" wait may creep in
    ASSERT_TRUE(client.PostScanData(document, error));
    auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].page, "postscandata.aspx");
    EXPECT_EQ(requests[0].body, document);
    // With this header a client may hold back the body until the server agrees; its absence means
    // the body follows at once.
    EXPECT_EQ(requests[0].headers.count("Expect"), 0u);
}

TEST_F(ClientPostTest, PostNoReplyReportsOnlySuccess) {
    CUpdateServerClient client(Wide(server_.Address()), L"");
    EXPECT_TRUE(client.PostNoReply("<x/>", L"posttrace.aspx"));
    // The fault is added only after the first post, so the same call is seen to succeed and then
    // fail.
    server_.AddFault("posttrace.aspx", ServerFault::Status(500));
    EXPECT_FALSE(client.PostNoReply("<x/>", L"posttrace.aspx"));
}

}  // namespace
