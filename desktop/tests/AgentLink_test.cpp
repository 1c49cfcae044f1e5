// The command link against the fake agent on a real pipe: the request texts
// arrive byte for byte, replies are bounded, and a silent agent cannot hold
// the caller past the deadline.
#include "desktop/AgentLink.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/testing/TestSandbox.h"
#include "shared_messages/AgentOptions.h"
#include "shared_messages/AgentRequests.h"
#include "tools/fake-agent/FakeAgent.h"

namespace {

using kelm::tools::FakeAgent;
using NvxUpdate::AgentCall;
using NvxUpdate::AgentLinkSettings;
using NvxUpdate::CAgentLink;
using platform::testing::TestSandbox;
using namespace Zuv::Service;

// The whole set goes over one link object to one fake agent, so each call has to leave the link
// ready for the next.
TEST(AgentLink, EveryRequestArrivesByteForByte) {
    TestSandbox sandbox("agentlink", TestSandbox::UserFolders::Inside);
    FakeAgent agent;
    const CAgentLink link;
    agent_options options;
    options.server_name = L"update.example";
    // This vector is both what is sent and the start of what the agent must have recorded, so a
    // request added here needs no second edit. The path with Cyrillic letters puts multi-byte text
    // among the compared bytes.
    const std::vector<std::string> requests = {
        BuildUpdateFwRequest(3),
        BuildForceUpdateFwRequest(3),
        BuildSetDeviceDateTimeRequest(4),
        BuildLogCtlRequest(5, true),
        BuildLogCtlRequest(5, false),
        BuildBlacklistRequest(6, L"/tmp/Чёрный.blist"),
        BuildPrepareOfflineUpdateRequest(L"NVX-001-00000042"),
        BuildAddOtherDeviceRequest("M", "V", "S"),
        options.ToXml(),
        kUpdateAllRequest,
        kCheckUpdateRequest,
        kGetOptionsRequest,
        kSendScanDataRequest,
        kStopLoadScanDataRequest,
        kQuitRequest,
    };
    for (const std::string& request : requests) {
        // The preset text shows that the call replaces the caller's string: if it were left alone
        // or appended to, "stale" would still be in it.
        std::string reply = "stale";
        EXPECT_TRUE(link.SendAgentCommand(request, reply)) << request;
        EXPECT_EQ(reply, "<ok/>");
    }
    std::string reply;
    EXPECT_EQ(link.SendDeviceListRequest(reply), AgentCall::Answered);
    EXPECT_EQ(reply, "<result></result>");
    // An empty request goes as a zero-length message; the agent answers nothing.
    EXPECT_FALSE(link.SendAgentCommand("", reply));

    // The fake keeps requests in order of arrival, so the two sent after the loop are appended in
    // that same order, the empty one included.
    std::vector<std::string> expected = requests;
    expected.push_back(kGetAllDevInfoRequest);
    expected.push_back("");
    EXPECT_EQ(agent.Requests(), expected);
}

TEST(AgentLink, RepliesAreBoundedButTheDeviceListMayBeLong) {
    TestSandbox sandbox("agentlink", TestSandbox::UserFolders::Inside);
    FakeAgent agent;
    const CAgentLink link;
    // About a hundred devices: far over the commands' limit, within the list's.
    std::string list = "<result>";
    while (list.size() < 20000) list += "<deviceinfo id=\"7\" connect=\"2\" updates=\"0\" />\n";
    list += "</result>";
    agent.Script("getalldevinfo", FakeAgent::Answer::Reply(list));
    // 2049 is one byte over the limit for a command's reply and the 2048 scripted further down is
    // exactly on it, so the pair fixes the limit as inclusive. An overlong reply fails the call
    // and leaves the string empty, not cut short.
    agent.Script("getoptions", FakeAgent::Answer::Reply(std::string(2049, 'x')));

    std::string reply;
    EXPECT_EQ(link.SendDeviceListRequest(reply), AgentCall::Answered);
    EXPECT_EQ(reply, list);
    EXPECT_FALSE(link.SendAgentCommand(kGetOptionsRequest, reply));
    EXPECT_TRUE(reply.empty());
    agent.Script("getoptions", FakeAgent::Answer::Reply(std::string(2048, 'x')));
    EXPECT_TRUE(link.SendAgentCommand(kGetOptionsRequest, reply));
    EXPECT_EQ(reply.size(), 2048u);

    AgentLinkSettings small;
    // The list scripted above still stands, so the same reply that passed with the default limit
    // is now far too long. The result is Failed, not NoAgent, since an agent did answer.
    small.deviceListLimit = 100;
    EXPECT_EQ(CAgentLink(small).SendDeviceListRequest(reply), AgentCall::Failed);
    EXPECT_TRUE(reply.empty());
}

// Only a call that finds no agent at all says so: a silent agent is there.
TEST(AgentLink, NoAgentOrASilentOneFailsWithinTheDeadline) {
    TestSandbox sandbox("agentlink", TestSandbox::UserFolders::Inside);
    AgentLinkSettings settings;
    // A short deadline keeps the test quick, as the hanging agent below makes the caller wait it
    // out.
    settings.deadline = std::chrono::milliseconds(200);
    CAgentLink link(settings);
    int noAgent = 0;
    link.OnNoAgent([&] { ++noAgent; });
    std::string reply;
    EXPECT_FALSE(link.SendAgentCommand(kCheckUpdateRequest, reply));
    EXPECT_EQ(link.SendDeviceListRequest(reply), AgentCall::NoAgent);
    // Both kinds of call report a missing agent, once each.
    EXPECT_EQ(noAgent, 2);

    // The agent starts only now, and the link made before it is used again: it finds the agent at
    // the next call without being rebuilt.
    FakeAgent agent;
    agent.Script("getalldevinfo", FakeAgent::Answer::NoReply());
    agent.Script("checkupdate", FakeAgent::Answer::Hang());
    EXPECT_EQ(link.SendDeviceListRequest(reply), AgentCall::Failed);
    reply = "stale";
    EXPECT_FALSE(link.SendAgentCommand(kCheckUpdateRequest, reply));
    EXPECT_TRUE(reply.empty());
    EXPECT_EQ(noAgent, 2);
    EXPECT_EQ(agent.Requests(),
              (std::vector<std::string>{kGetAllDevInfoRequest, kCheckUpdateRequest}));
}

}  // namespace
