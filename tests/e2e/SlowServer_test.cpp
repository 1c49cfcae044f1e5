// The real agent against an update server that trickles: a download that
// would take hours never holds the agent's end.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "shared_messages/AgentRequests.h"
#include "shared_messages/testing/SampleSession.h"
#include "tools/agent-harness/AgentHarness.h"

namespace {

using namespace std::chrono_literals;
using kelm::harness::AgentHarness;
using kelm::harness::FirmwareObject;
using kelm::harness::HarnessSettings;
using kelm::tools::ServerFault;

HarnessSettings QuickAgent() {
    HarnessSettings settings;
    settings.agentTiming = "settle=20,retry=20,erase=20";
    return settings;
}

// A byte a second: the download is under way for hours. Quit and SIGTERM end
// the agent within seconds all the same, and its lock goes with it, so that
// the next agent starts.
TEST(SlowServer, QuitOrSigtermDuringATricklingDownloadEndsTheAgentWithinSeconds) {
    AgentHarness agent(QuickAgent());
    ASSERT_TRUE(agent.Ready()) << agent.Error();
    auto& device = agent.AddDevice(42, 100ms);
    agent.Server().Offer(device.Uin(),
                         {{FirmwareObject("main", 2, 2, FirmwareLikeData(40 * 1024, 7)), 11}});

    for (const bool quit : {true, false}) {
        SCOPED_TRACE(quit ? "quit" : "SIGTERM");
        for (int attempt = 0; attempt < 100; ++attempt)
            agent.Server().AddFault("getobj.aspx", ServerFault::Trickle(1s));
        agent.Server().ClearRequests();
        const size_t from = agent.Received().size();
        ASSERT_TRUE(agent.StartAgent()) << agent.Error();
        if (quit) device.Plug("COM5");  // the second agent finds it at its start
        ASSERT_GE(agent.WaitForNotice({"<hasfwupdate", " id=\"5\"", "phase=\"end\""}, from), 0);
        ASSERT_TRUE(agent.Command("<updatefw id=\"5\" />").Replied("<ok/>"));
        ASSERT_TRUE(agent.Server().WaitForRequest("getobj.aspx", 60s));

        if (quit) {
            agent.Command("<quit/>");
        } else {
            ::kill(agent.AgentPid(), SIGTERM);
        }
        EXPECT_EQ(agent.WaitForAgentExit(5s), 0);
        agent.StopAgent();  // forgets the ended agent, or ends one that hangs
        agent.Server().ClearFaults();
        EXPECT_EQ(device.ObjectVersion("main"), 1u);
    }
}

// The scan upload's posts are cancelled by quit in the same way, whatever
// the server holds back.
TEST(SlowServer, QuitDuringAStalledScanUploadEndsTheAgentWithinSeconds) {
    AgentHarness agent(QuickAgent());
    ASSERT_TRUE(agent.Ready()) << agent.Error();
    auto& device = agent.AddDevice(42, 100ms);
    device.Device().AddScan({1, 2, 3});
    device.Plug("COM5");
    ASSERT_TRUE(agent.StartAgent()) << agent.Error();
    ASSERT_GE(agent.WaitForNotice({"<hasfwupdate", " id=\"5\"", "phase=\"end\""}), 0);

    const std::string uin = device.Uin();
    const std::string session =
        Zuv::Service::testing::SampleSession(std::wstring(uin.begin(), uin.end())).ToXml(true);
    size_t from = agent.Received().size();
    ASSERT_TRUE(agent.Command(session).Replied("<ok/>"));
    ASSERT_GE(agent.WaitForNotice({"<get_scan_from_device ", "number=\"1\"", "result=\"1\""}, from),
              0);

    // A server that takes the post and keeps its answer back for a minute.
    agent.Server().AddFault("postscandata.aspx", ServerFault::Delay(60s));
    ASSERT_TRUE(agent.Command(Zuv::Service::kSendScanDataRequest).Replied("<ok/>"));
    ASSERT_TRUE(agent.Server().WaitForRequest("postscandata.aspx", 60s));
    agent.Command("<quit/>");
    EXPECT_EQ(agent.WaitForAgentExit(5s), 0);
    agent.StopAgent();
}

}  // namespace
