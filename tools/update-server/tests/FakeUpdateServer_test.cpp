// The fake update server: what it serves, what it records, how it fails.
#include "tools/update-server/FakeUpdateServer.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "device_link/FirmwarePackage.h"
#include "platform/testing/TestSandbox.h"

using kelm::tools::FakeUpdateServer;
using kelm::tools::ServerFault;

namespace {

namespace fs = std::filesystem;

// Each test gets its own folder, a running server over it and a client connected to that server's
// port. Tests script the server directly through server_ and watch the result through client_, so
// both sides of an exchange can be checked in one place.
class FakeUpdateServerTest : public ::testing::Test {
protected:
    // Start() without an argument takes any free port, so tests running side by side do not
    // collide. The port is known only after it, which is why the client is made last.
    void SetUp() override {
        server_ = std::make_unique<FakeUpdateServer>(folder_);
        ASSERT_TRUE(server_->Start());
        client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->Port());
        // A reply that stalls for five seconds becomes a failed request instead of hanging the
        // test run.
        client_->set_read_timeout(5, 0);
    }
    // The server goes first, while the client and the folder it answers from still exist.
    void TearDown() override { server_.reset(); }

    platform::testing::TestSandbox sandbox_{"kelm-fakesrv"};
    // Initialized from sandbox_, so it must stay declared after it.
    const fs::path folder_ = sandbox_.Path();
    std::unique_ptr<FakeUpdateServer> server_;
    std::unique_ptr<httplib::Client> client_;
};

TEST_F(FakeUpdateServerTest, ServesInformationAndObjectsFromItsFolder) {
    server_->SetInfo("NVX-001-00000042", "<response><firmware/></response>");
    // The length is given because the bytes hold a NUL: 8 characters, the NUL and 4 more make 13.
    // Built from the literal alone, the string would end after "KELMDPKG". The id is the largest a
    // uint32_t can hold.
    server_->SetObject(4294967295u, std::string("KELMDPKG\0rest", 13));

    struct Case {
        std::string target;
        int status;
        std::string body;
    };
    // An unknown device still gets a 200 with the "missing firmware" reply, while an unknown
    // object is a 404. The 400 rows are ids refused before any lookup: "..%2Finfo%2F..." decodes
    // to a path with slashes, and 4294967296 is one more than a uint32_t holds.
    const Case cases[] = {
        {"/getinfo.aspx?deviceid=NVX-001-00000042&appversion=1.0", 200,
         "<response><firmware/></response>"},
        {"/getobj.aspx?deviceid=NVX-001-00000042&objid=4294967295", 200,
         std::string("KELMDPKG\0rest", 13)},
        {"/getinfo.aspx?deviceid=NVX-001-00000043&appversion=1.0", 200,
         kelm::tools::kMissingFirmwareReply},
        {"/getobj.aspx?deviceid=NVX-001-00000042&objid=5", 404, ""},
        {"/getinfo.aspx?deviceid=..%2Finfo%2FNVX-001-00000042&appversion=1.0", 400, ""},
        {"/getobj.aspx?deviceid=NVX-001-00000042&objid=..%2F1", 400, ""},
        {"/getobj.aspx?deviceid=NVX-001-00000042&objid=4294967296", 400, ""},
        {"/other.aspx", 404, ""},
    };
    for (const auto& c : cases) {
        auto result = client_->Get(c.target.c_str());
        ASSERT_TRUE(result) << c.target;
        EXPECT_EQ(result->status, c.status) << c.target;
        // The empty bodies in the other rows are only fillers; what an error reply carries is not
        // checked.
        if (c.status == 200) {
            EXPECT_EQ(result->body, c.body) << c.target;
        }
    }
}

// Follows one object from Offer() to both pages: the package must read back unchanged, and the
// information reply must describe that same package.
TEST_F(FakeUpdateServerTest, OffersPackagesThatPassTheAgentsCheck) {
    kelm::tools::OfferedObject main;
    main.object.Type = 7;
    main.object.strName = "main & <boot>";
    main.object.ulVersion = 0x01020003;
    main.object.data = {1, 2, 3, 4, 5};
    main.elemid = 4294967295u;
    // allowScanning is not named, so it keeps its default of false and shows up as 0 in the reply
    // below. The quotes in the attribute name, like the "&" and "<" in the object name, check the
    // XML escaping.
    server_->Offer("NVX-001-00000042", {main}, {.offlineUpdate = true, .needLog = true},
                   "Nvx \"300\"");

    auto object = client_->Get("/getobj.aspx?deviceid=NVX-001-00000042&objid=4294967295");
    ASSERT_TRUE(object);
    std::vector<uint8_t> package(object->body.begin(), object->body.end());
    // Stops the test here on a bad package, so that only one that passed the check is read.
    ASSERT_TRUE(Nvx::Hw::IsFirmwarePackageValid(package));
    Nvx::Hw::binary_object read;
    Nvx::Hw::ReadPackageObject(package, read);
    EXPECT_EQ(read.strName, main.object.strName);
    EXPECT_EQ(read.data, main.object.data);

    auto info = client_->Get("/getinfo.aspx?deviceid=NVX-001-00000042&appversion=1");
    ASSERT_TRUE(info);
    // The version is written in decimal: 0x01020003 is 16777216 + 131072 + 3 = 16908291. The size
    // is that of the whole package as downloaded, not of the 5 data bytes.
    EXPECT_EQ(info->body,
              "<response><attribute name=\"Nvx &quot;300&quot;\" /><options>"
              "<offlineUpdate>1</offlineUpdate><allowScanning>0</allowScanning>"
              "<needLog>1</needLog></options><firmware>"
              "<obj name=\"main &amp; &lt;boot&gt;\" ><version>16908291</version><type>7</type>"
              "<objsize>" +
                  std::to_string(package.size()) +
                  "</objsize><elemid>4294967295</elemid></obj></firmware></response>");
}

// The second request puts objid first and escapes a space. Its line must keep both as they were
// sent, while params holds the decoded value "A B".
TEST_F(FakeUpdateServerTest, KeepsTheRequestLineAsSent) {
    client_->Get("/getinfo.aspx?deviceid=NVX-001-00000042&appversion=1.2.0.15");
    client_->Get("/getobj.aspx?objid=7&deviceid=A%20B");
    auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].requestLine,
              "GET /getinfo.aspx?deviceid=NVX-001-00000042&appversion=1.2.0.15 HTTP/1.1");
    EXPECT_EQ(requests[1].requestLine, "GET /getobj.aspx?objid=7&deviceid=A%20B HTTP/1.1");
    EXPECT_EQ(requests[1].params.at("deviceid"), "A B");
}

TEST_F(FakeUpdateServerTest, KeepsTheAcceptedPostsInItsFolder) {
    // Used up by the first post, "<lost/>". That one is answered 503, so it is neither accepted
    // nor given a number, and "<trace/>" becomes file 000001.
    server_->AddFault("posttrace.aspx", ServerFault::Status(503));
    for (const char* body : {"<lost/>", "<trace/>"})
        client_->Post("/posttrace.aspx", std::string(body), "TAVO_WARNINGS");
    client_->Post("/postscandata.aspx", std::string("<ScanData/>"), "TAVO_WARNINGS");
    client_->Post("/getinfo.aspx", std::string("<fw_update_report/>"), "TAVO_WARNINGS");

    EXPECT_EQ(server_->Accepted("posttrace.aspx"), std::vector<std::string>{"<trace/>"});
    EXPECT_EQ(server_->Accepted("postscandata.aspx"), std::vector<std::string>{"<ScanData/>"});
    // A post to getinfo.aspx is a report: it is listed under its page here, but its file name
    // starts with "report".
    EXPECT_EQ(server_->Accepted("getinfo.aspx"), std::vector<std::string>{"<fw_update_report/>"});
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(folder_ / "received"))
        files.push_back(entry.path().filename().string());
    // A directory is listed in no particular order. Sorted by name, "postscandata" comes before
    // "posttrace" although it arrived later; the numbers run on across the pages.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"postscandata-000002.xml", "posttrace-000001.xml",
                                               "report-000003.xml"}));
}

// The content type and user agent sent here must reach the record unchanged, even though
// "TAVO_WARNINGS" is not a regular media type.
TEST_F(FakeUpdateServerTest, AcceptsThePostedPagesAndRecordsEveryRequest) {
    httplib::Headers headers{{"User-Agent", "TAVO_WRITE"}};
    for (const char* page : {"/posttrace.aspx", "/postscandata.aspx", "/getinfo.aspx"}) {
        auto result = client_->Post(page, headers, std::string("<doc/>"), "TAVO_WARNINGS");
        ASSERT_TRUE(result) << page;
        EXPECT_EQ(result->status, 200) << page;
    }
    client_->Get("/getobj.aspx?deviceid=A&objid=1");

    auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].page, "posttrace.aspx");
    EXPECT_EQ(requests[0].body, "<doc/>");
    EXPECT_EQ(requests[0].headers.find("Content-Type")->second, "TAVO_WARNINGS");
    EXPECT_EQ(requests[0].headers.find("User-Agent")->second, "TAVO_WRITE");
    EXPECT_EQ(requests[3].method, "GET");
    EXPECT_EQ(requests[3].params.at("objid"), "1");
    // httplib's server can add this entry to the request headers itself; the record holds only
    // what the client sent.
    EXPECT_EQ(requests[3].headers.count("REMOTE_ADDR"), 0u);
}

// The first getobj request takes the 503. The getinfo request passes over the faults for
// getobj.aspx and takes the "*" one, and the next two getobj requests take the cut and the close.
// The fifth finds no fault left and gets the whole object.
TEST_F(FakeUpdateServerTest, FaultsAreUsedOneARequestInTheOrderGiven) {
    server_->SetObject(1, std::string(5000, 'x'));
    server_->AddFault("getobj.aspx", ServerFault::Status(503));
    server_->AddFault("*", ServerFault::Status(490));
    server_->AddFault("getobj.aspx", ServerFault::CutAfter(1000));
    server_->AddFault("getobj.aspx", ServerFault::Close());

    EXPECT_EQ(client_->Get("/getobj.aspx?deviceid=A&objid=1")->status, 503);
    EXPECT_EQ(client_->Get("/getinfo.aspx?deviceid=A&appversion=1")->status, 490);
    EXPECT_FALSE(client_->Get("/getobj.aspx?deviceid=A&objid=1"));  // announced 5000, sent 1000
    EXPECT_FALSE(client_->Get("/getobj.aspx?deviceid=A&objid=1"));  // no answer at all
    auto healthy = client_->Get("/getobj.aspx?deviceid=A&objid=1");
    ASSERT_TRUE(healthy);
    EXPECT_EQ(healthy->body.size(), 5000u);
    // Requests that were failed on purpose are recorded like the others.
    EXPECT_EQ(server_->Requests().size(), 5u);
}

TEST_F(FakeUpdateServerTest, ShortTricklingAndRedirectedReplies) {
    server_->SetObject(1, "0123456789");
    server_->AddFault("getobj.aspx", ServerFault::ShortBody(4));
    server_->AddFault("getobj.aspx", ServerFault::Redirect("/elsewhere"));
    server_->AddFault("getobj.aspx", ServerFault::Trickle(std::chrono::milliseconds(20)));

    auto shortened = client_->Get("/getobj.aspx?deviceid=A&objid=1");
    ASSERT_TRUE(shortened);
    EXPECT_EQ(shortened->body, "0123");  // a whole reply, announced as 4 bytes
    auto moved = client_->Get("/getobj.aspx?deviceid=A&objid=1");
    ASSERT_TRUE(moved);
    // The client does not follow redirects unless told to, so the 302 itself arrives here.
    EXPECT_EQ(moved->status, 302);
    EXPECT_EQ(moved->get_header_value("Location"), "/elsewhere");
    const auto started = std::chrono::steady_clock::now();
    auto trickled = client_->Get("/getobj.aspx?deviceid=A&objid=1");
    ASSERT_TRUE(trickled);
    EXPECT_EQ(trickled->body, "0123456789");
    // Ten bytes have nine gaps between them, so at least 9 * 20 = 180 ms pass, whether or not the
    // server also waits before the first byte.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(9 * 20));
}

TEST_F(FakeUpdateServerTest, AnInterruptedTrickleEndsWithTheServer) {
    // At ten minutes a byte, the whole reply would take almost two years, so the test can end only
    // if the wait is broken off.
    server_->SetObject(1, std::string(100000, 'x'));
    server_->AddFault("*", ServerFault::Trickle(std::chrono::minutes(10)));
    // The request needs its own thread, as this one has to call Stop() while the reply is under
    // way. The loop below waits until the server has recorded the request, which it does before
    // answering it.
    std::thread waiting([this] { client_->Get("/getobj.aspx?deviceid=A&objid=1"); });
    while (server_->Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_->Stop();  // must not wait for the trickle
    // The thread uses client_, so it must be finished before the fixture is taken down.
    waiting.join();
}

// Unlike the trickle, the delay comes before any part of the answer, so this covers a handler that
// has sent nothing yet.
TEST_F(FakeUpdateServerTest, AnInterruptedDelayEndsWithTheServer) {
    server_->AddFault("*", ServerFault::Delay(std::chrono::minutes(10)));
    std::thread waiting([this] { client_->Get("/getinfo.aspx?deviceid=A&appversion=1"); });
    while (server_->Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_->Stop();  // must not wait for the delay
    waiting.join();
}

TEST_F(FakeUpdateServerTest, TheProgramServesAFolderAndStopsOnSigterm) {
    // Only writes the file; the program started below answers from the same folder on a port of
    // its own.
    server_->SetInfo("NVX-001-00000042", "<response/>");
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The program's standard output becomes the pipe, from which the test reads the address
        // and the request lines.
        dup2(pipeFds[1], STDOUT_FILENO);
        close(pipeFds[0]);
        execl(KELM_UPDATE_SERVER, KELM_UPDATE_SERVER, "--folder", folder_.c_str(), "--fault",
              "getinfo.aspx:status=490", nullptr);
        // Reached only when the program could not be started. _exit leaves without running the
        // test process's cleanup a second time in the child.
        _exit(127);
    }
    // With the parent's write end closed, fgets reports the end of the output if the program dies,
    // instead of waiting forever.
    close(pipeFds[1]);
    FILE* output = fdopen(pipeFds[0], "r");
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof(line), output), nullptr);
    int port = 0;
    ASSERT_EQ(sscanf(line, "listening on 127.0.0.1:%d", &port), 1) << line;

    httplib::Client client("127.0.0.1", port);
    auto refused = client.Get("/getinfo.aspx?deviceid=NVX-001-00000042&appversion=1");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 490);
    // Skips the line of the request that was refused with 490; the program prints those too.
    ASSERT_NE(fgets(line, sizeof(line), output), nullptr);
    auto result = client.Get("/getinfo.aspx?deviceid=NVX-001-00000042&appversion=1");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->body, "<response/>");
    ASSERT_NE(fgets(line, sizeof(line), output), nullptr);
    EXPECT_STREQ(line,
                 "GET /getinfo.aspx?deviceid=NVX-001-00000042&appversion=1 HTTP/1.1 (0 bytes)\n");

    // The request lines read above come from the program's main loop, which starts after its
    // signal handlers are installed. SIGTERM therefore ends that loop and main returns 0, rather
    // than the signal killing the process.
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    fclose(output);
}

TEST(ServerFaultTextTest, ReadsTheCommandLineForms) {
    struct Case {
        const char* text;
        bool valid;
        std::string page;
        int status;
        std::optional<size_t> cutAfter;
        int delayMs;
        bool close;
        // The fields from here on have defaults, so rows that do not use them can stop after
        // `close`.
        std::optional<size_t> shortenTo = std::nullopt;
        int trickleMs = 0;
        std::string redirectTo = "";
    };
    // Besides wrong syntax, values out of range are refused: a status of 42, a negative cut and a
    // trickle of 0 ms.
    const Case cases[] = {
        {"getinfo.aspx:status=503", true, "getinfo.aspx", 503, std::nullopt, 0, false},
        {"getobj.aspx:cut=3000", true, "getobj.aspx", 0, 3000, 0, false},
        {"*:delay=250", true, "*", 0, std::nullopt, 250, false},
        {"posttrace.aspx:close", true, "posttrace.aspx", 0, std::nullopt, 0, true},
        {"getobj.aspx", false, "", 0, std::nullopt, 0, false},
        {":close", false, "", 0, std::nullopt, 0, false},
        {"getobj.aspx:status=abc", false, "", 0, std::nullopt, 0, false},
        {"getobj.aspx:status=42", false, "", 0, std::nullopt, 0, false},
        {"getobj.aspx:cut=-1", false, "", 0, std::nullopt, 0, false},
        {"getobj.aspx:slow=1", false, "", 0, std::nullopt, 0, false},
        {"getobj.aspx:short=100", true, "getobj.aspx", 0, std::nullopt, 0, false, 100},
        {"getobj.aspx:trickle=1000", true, "getobj.aspx", 0, std::nullopt, 0, false, std::nullopt,
         1000},
        {"getobj.aspx:trickle=0", false, "", 0, std::nullopt, 0, false},
        {"getobj.aspx:redirect", true, "getobj.aspx", 0, std::nullopt, 0, false, std::nullopt, 0,
         "/moved"},
    };
    for (const auto& c : cases) {
        auto parsed = kelm::tools::ParseServerFault(c.text);
        ASSERT_EQ(parsed.has_value(), c.valid) << c.text;
        // A refused text has no fault to compare.
        if (!parsed) continue;
        EXPECT_EQ(parsed->first, c.page) << c.text;
        EXPECT_EQ(parsed->second.status, c.status) << c.text;
        EXPECT_EQ(parsed->second.cutAfter, c.cutAfter) << c.text;
        EXPECT_EQ(parsed->second.delay.count(), c.delayMs) << c.text;
        EXPECT_EQ(parsed->second.closeConnection, c.close) << c.text;
        EXPECT_EQ(parsed->second.shortenTo, c.shortenTo) << c.text;
        // An absent trickle is compared as 0, which cannot be mistaken for a parsed value since
        // "trickle=0" is refused.
        EXPECT_EQ(parsed->second.trickle.value_or(std::chrono::milliseconds(0)).count(),
                  c.trickleMs)
            << c.text;
        EXPECT_EQ(parsed->second.redirectTo, c.redirectTo) << c.text;
    }
}

}  // namespace
