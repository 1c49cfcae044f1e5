// kelm-agentctl against real pipes: the requests it builds, its exchange with
// a stand-in agent, and the program itself run as a child process.
#include "tools/kelm-agentctl/AgentCtl.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/ChildProcess.h"
#include "platform/testing/TestSandbox.h"
#include "tools/fake-agent/FakeAgent.h"

namespace {

using namespace std::chrono_literals;
using kelm::agentctl::BuildRequest;
using kelm::agentctl::SendCommand;
using kelm::tools::FakeAgent;
using platform::testing::TestSandbox;
using Args = std::vector<std::string>;

// Builds a request that is expected to be valid. It uses EXPECT because ASSERT needs a function
// returning void; on failure the reason is logged and an empty string goes back to the caller.
std::string Request(const Args& args) {
    std::string error;
    const auto request = BuildRequest(args, error);
    EXPECT_TRUE(request) << error;
    return request.value_or("");
}

// The texts are compared byte for byte, so uneven spacing is part of the check: updatefw ends in a
// line feed while force_updatefw does not, and prepare_offline_update has two spaces before its
// slash.
TEST(AgentCtlRequest, EachCommandSendsTheUtilitysText) {
    const std::vector<std::pair<Args, std::string>> cases = {
        {{"getalldevinfo"}, "<getalldevinfo/>"},
        {{"getoptions"}, "<getoptions/>"},
        {{"updateall"}, "<updateall/>"},
        {{"checkupdate"}, "<checkupdate/>"},
        {{"quit"}, "<quit/>"},
        {{"send_scan_data"}, "<send_scan_data/>"},
        {{"stop_load_scan_data"}, "<stop_load_scan_data/>"},
        {{"updatefw", "5"}, "<updatefw id=\"5\" />\n"},
        {{"force_updatefw", "12"}, "<force_updatefw id=\"12\" />"},
        {{"set_device_date_time", "0"}, "<set_device_date_time id=\"0\" />"},
        {{"log_ctl_on", "7"}, "<log_ctl_on id=\"7\" />"},
        {{"log_ctl_off", "7"}, "<log_ctl_off id=\"7\" />"},
        {{"blacklist", "3", "/tmp/b.lst"}, "<blacklist id=\"3\" filename=\"/tmp/b.lst\" />"},
        {{"prepare_offline_update", "NVX-001-00000042"},
         "<prepare_offline_update uin=\"NVX-001-00000042\"  />"},
        {{"raw", "<UpdateFw id=\"1\"/>"}, "<UpdateFw id=\"1\"/>"},
        {{"raw", ""}, ""},
    };
    for (const auto& [args, text] : cases) EXPECT_EQ(Request(args), text) << args[0];
}

// The hostile text closes the attribute's quote, brings a second id and opens elements of its own.
// The requests are parsed again, so the test judges what a reader of the XML would get and not one
// particular form of escaping.
TEST(AgentCtlRequest, ArgumentsCannotAddMarkupOfTheirOwn) {
    const std::string hostile = "x\" id=\"9\"><quit/><a b=\"&amp;";
    TiXmlDocument blacklist;
    blacklist.Parse(Request({"blacklist", "3", hostile}).c_str());
    const TiXmlElement* root = blacklist.RootElement();
    ASSERT_NE(root, nullptr);
    // The id="9" in the hostile text must stay part of the file name.
    EXPECT_STREQ(root->Attribute("id"), "3");
    EXPECT_EQ(root->Attribute("filename"), hostile);
    // No child at all means that the "<quit/>" did not become an element either.
    EXPECT_EQ(root->FirstChild(), nullptr);

    TiXmlDocument other;
    // Here the values become the text of child elements and not attributes, so angle brackets and
    // the ampersand are tried in that position too.
    other.Parse(Request({"add_other_device", "M<1>", "V&W", hostile}).c_str());
    root = other.RootElement();
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->Value(), "add_other_device");
    EXPECT_STREQ(root->FirstChildElement("model")->GetText(), "M<1>");
    EXPECT_STREQ(root->FirstChildElement("vendor")->GetText(), "V&W");
    EXPECT_EQ(root->FirstChildElement("serial")->GetText(), hostile);
    EXPECT_EQ(root->FirstChildElement("quit"), nullptr);
}

TEST(AgentCtlRequest, DocumentsAreSentFromTheirFileByteForByte) {
    TestSandbox sandbox("kelm-agentctl");
    const auto path = sandbox.Path() / "options.xml";
    const std::string document = "<app_options>\r\n\t<x val=\"\xD0\x94\" />\r\n</app_options>";
    // Binary mode keeps the "\r\n" as written. The temporary stream closes at the end of the
    // statement, so the file is complete before it is read back.
    std::ofstream(path, std::ios::binary) << document;
    EXPECT_EQ(Request({"app_options", path.string()}), document);
    // The same file goes out unchanged although its root is app_options: the document is not
    // checked against the command.
    EXPECT_EQ(Request({"SessionData", path.string()}), document);
}

// Each `reason` is a fragment of the message, not all of it. "UpdateFw" shows that names are
// case-sensitive, and 99999999999 has eleven digits where nine are allowed.
TEST(AgentCtlRequest, WrongCommandLinesAreRefusedWithTheReason) {
    const std::vector<std::pair<Args, std::string>> cases = {
        {{}, "no command"},
        {{"nosuch"}, "unknown command \"nosuch\""},
        {{"UpdateFw", "5"}, "unknown command \"UpdateFw\""},
        {{"listen", "now"}, "takes 0 arguments"},
        {{"getoptions", "5"}, "takes 0 arguments"},
        {{"updatefw"}, "takes 1 argument"},
        {{"blacklist", "5"}, "takes 2 arguments"},
        {{"add_other_device", "m", "v"}, "takes 3 arguments"},
        {{"updatefw", "5x"}, "decimal number"},
        {{"updatefw", "-1"}, "decimal number"},
        {{"updatefw", "99999999999"}, "decimal number"},
        {{"app_options", "/nonexistent/options.xml"}, "cannot read the file"},
    };
    for (const auto& [args, reason] : cases) {
        std::string error;
        // The first case has no arguments, so args[0] may be used as a label only after the test
        // for empty.
        EXPECT_FALSE(BuildRequest(args, error)) << (args.empty() ? "" : args[0]);
        EXPECT_NE(error.find(reason), std::string::npos) << error;
    }
}

// Both streams keep what earlier calls in the same test wrote, so a test either clears them or
// expects the joined text. The sandbox is a member and therefore exists before a test body starts
// its FakeAgent and outlives it.
class AgentCtlExchange : public ::testing::Test {
protected:
    TestSandbox sandbox_{"kelm-agentctl", TestSandbox::UserFolders::Inside};
    std::ostringstream out_;
    std::ostringstream err_;
};

TEST_F(AgentCtlExchange, TheReplyIsPrintedAndTheRequestArrivesWhole) {
    FakeAgent agent;
    agent.Script("getoptions", FakeAgent::Answer::Reply("<options server=\"a\" />"));
    const std::string request = Request({"blacklist", "3", "/tmp/\xD1\x87.lst"});
    EXPECT_EQ(SendCommand(request, out_, err_), kelm::agentctl::kOk);
    EXPECT_EQ(out_.str(), "<ok/>\n");
    EXPECT_EQ(SendCommand("<getoptions/>", out_, err_), kelm::agentctl::kOk);
    // `out_` was not cleared, so it holds both replies in order.
    EXPECT_EQ(out_.str(), "<ok/>\n<options server=\"a\" />\n");
    EXPECT_EQ(agent.Requests(), (std::vector<std::string>{request, "<getoptions/>"}));
    EXPECT_EQ(err_.str(), "");
}

// The order of the steps matters: the first needs that no agent is up yet, the last leaves the
// agent hanging, and changes to `quick` and the script stay in force for the steps after them.
TEST_F(AgentCtlExchange, EachFailureIsSaidAndGivesItsStatus) {
    kelm::agentctl::SendSettings quick;
    quick.deadline = 300ms;
    EXPECT_EQ(SendCommand("<quit/>", out_, err_, quick), kelm::agentctl::kNoAgent);
    EXPECT_NE(err_.str().find("not running"), std::string::npos) << err_.str();

    FakeAgent agent;
    err_.str("");
    EXPECT_EQ(SendCommand("plain text", out_, err_, quick), kelm::agentctl::kNoReply);
    EXPECT_NE(err_.str().find("no reply"), std::string::npos) << err_.str();

    agent.Script("getalldevinfo", FakeAgent::Answer::Reply(std::string(100, 'x')));
    // This limit also holds for the steps below. The 100-byte reply breaks it, while "<error/>"
    // with its 8 bytes still fits.
    quick.replyLimit = 10;
    err_.str("");
    EXPECT_EQ(SendCommand("<getalldevinfo/>", out_, err_, quick), kelm::agentctl::kReplyTooLarge);
    EXPECT_NE(err_.str().find("longer than 10 bytes"), std::string::npos) << err_.str();

    agent.Script("bogus", FakeAgent::Answer::Reply("<error/>"));
    err_.str("");
    EXPECT_EQ(SendCommand("<bogus/>", out_, err_, quick), kelm::agentctl::kRefused);
    // `out_` has not been cleared so far, so the exact match also shows that the three failures
    // above printed nothing there.
    EXPECT_EQ(out_.str(), "<error/>\n") << "the agent's own reply is still shown";
    EXPECT_NE(err_.str().find("no such command"), std::string::npos) << err_.str();
    out_.str("");

    // Refused before it is sent: the agent would drop it unread, which looked
    // like an agent that is not running.
    const std::string tooLarge(Zuv::Service::kUtilityCommandRequestLimit + 1, 'x');
    // The request is 65537 bytes, one more than the limit. An unchanged count afterwards shows
    // that the agent never read it.
    const size_t requestsBefore = agent.Requests().size();
    err_.str("");
    EXPECT_EQ(SendCommand(tooLarge, out_, err_, quick), kelm::agentctl::kRequestTooLarge);
    EXPECT_NE(err_.str().find("the agent reads at most 65536"), std::string::npos) << err_.str();
    EXPECT_EQ(agent.Requests().size(), requestsBefore);

    // The stand-in keeps a hung caller until it ends, so this comes last.
    agent.Script("updateall", FakeAgent::Answer::Hang());
    err_.str("");
    // A timeout and a missing agent share kNoAgent, so only the message tells them apart.
    EXPECT_EQ(SendCommand("<updateall/>", out_, err_, quick), kelm::agentctl::kNoAgent);
    EXPECT_NE(err_.str().find("did not answer within 300 ms"), std::string::npos) << err_.str();
    // Cleared after the "<error/>" step, so this covers the oversized request and the timeout
    // together.
    EXPECT_EQ(out_.str(), "");
}

// The program itself, as a shell or a script runs it.
class AgentCtlProgram : public AgentCtlExchange {
protected:
    // Returns while the program is still running, so that a test can read its output line by line,
    // act in between and collect the exit status at the end.
    std::unique_ptr<platform::ChildProcess> Run(const Args& args) {
        std::error_code error;
        auto child = platform::ChildProcess::Start(KELM_AGENTCTL, args, error);
        EXPECT_TRUE(child) << error.message();
        return child;
    }
};

TEST_F(AgentCtlProgram, SendsACommandAndExitsWithItsStatus) {
    {
        // This child must have ended before the FakeAgent below exists, or it might find a server
        // after all; waiting for its status ensures that.
        auto child = Run({"getalldevinfo"});
        EXPECT_EQ(child->Wait(60s), kelm::agentctl::kNoAgent);
    }
    FakeAgent agent;
    auto child = Run({"updatefw", "5"});
    EXPECT_EQ(child->ReadLine(60s), "<ok/>");
    EXPECT_EQ(child->Wait(60s), kelm::agentctl::kOk);
    // The line feed at the end of the updatefw request has to survive the whole way through the
    // program and the pipe.
    EXPECT_EQ(agent.Requests(), (std::vector<std::string>{"<updatefw id=\"5\" />\n"}));

    // The missing ID is found while the request is being built, so this run ends before any
    // exchange, even though an agent is up.
    auto wrong = Run({"updatefw"});
    EXPECT_EQ(wrong->Wait(60s), kelm::agentctl::kUsageError);

    agent.Script("bogus", FakeAgent::Answer::Reply("<error/>"));
    // "bogus" is no command of the program, so "raw" is the way to get such an element to the
    // agent.
    auto unknown = Run({"raw", "<bogus/>"});
    EXPECT_EQ(unknown->ReadLine(60s), "<error/>");
    EXPECT_EQ(unknown->Wait(60s), kelm::agentctl::kRefused);
}

TEST_F(AgentCtlProgram, ListenPrintsEachNotificationAsItArrivesUntilStopped) {
    // No pause is needed after the start: Notify waits for a listener that is not up yet, here for
    // up to 60 seconds.
    auto listener = Run({"listen"});
    // Document-form notices end in a line feed, stream-form ones do not: one line each.
    ASSERT_TRUE(FakeAgent::Notify("<devarrival id=\"5\" name=\"COM5\" />\n", 60s));
    EXPECT_EQ(listener->ReadLine(60s), "<devarrival id=\"5\" name=\"COM5\" />");
    ASSERT_TRUE(FakeAgent::Notify("<add_other_device result=\"true\"  />", 60s));
    EXPECT_EQ(listener->ReadLine(60s), "<add_other_device result=\"true\"  />");

    // The first listener is still running and holds the notice pipe, so the second must give up by
    // itself. This has to come before the first one is terminated.
    auto second = Run({"listen"});
    EXPECT_EQ(second->Wait(60s), kelm::agentctl::kNoAgent);

    listener->Terminate();
    // An ordinary exit with kOk is expected here, so the request to terminate has to end Listen
    // through its stop event and not simply kill the process.
    EXPECT_EQ(listener->Wait(60s), kelm::agentctl::kOk);
    // Looked at only after Wait, when the program has ended and had its chance to clean up.
    EXPECT_FALSE(std::filesystem::exists(sandbox_.Path() / "rt" / "ws-kelm-nvx02"));
}

}  // namespace
