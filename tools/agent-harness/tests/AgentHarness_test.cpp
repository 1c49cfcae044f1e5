// The harness's own promises: devices plugged in as the agent finds them,
// a start that fails fast and says why, and an agent that will not quit
// being ended anyway. The real agent's behaviour is tested where it is built.
#include "tools/agent-harness/AgentHarness.h"

#include <gtest/gtest.h>

#include "agent/device/DevicePorts.h"
#include "tools/fake-agent/FakeAgent.h"

namespace {

using namespace std::chrono_literals;
using kelm::harness::AgentHarness;
using kelm::harness::HarnessSettings;

bool Found(const std::wstring& port) {
    const auto ports = Nvx::Hw::FindDevicePorts();
    return std::find(ports.begin(), ports.end(), port) != ports.end();
}

TEST(AgentHarnessDevices, APluggedDeviceIsOneOfTheMakersPortsUntilUnplugged) {
    AgentHarness harness;
    ASSERT_TRUE(harness.Ready()) << harness.Error();
    auto& device = harness.AddDevice(42);
    EXPECT_EQ(device.Uin(), "NVX-001-00000042");
    EXPECT_EQ(device.ObjectVersion("main"), 1u);
    EXPECT_EQ(device.ObjectVersion("boot"), std::nullopt);

    device.Plug("COM5");
    EXPECT_TRUE(Found(L"COM5"));
    device.Plug("COM6");  // moved: the old port goes
    EXPECT_FALSE(Found(L"COM5"));
    EXPECT_TRUE(Found(L"COM6"));
    device.Unplug();
    EXPECT_FALSE(Found(L"COM6"));

    auto& other = harness.AddDevice(43);
    other.Plug("COM7", "USB\\VID_1234&PID_5678");
    EXPECT_FALSE(Found(L"COM7"));
}

TEST(AgentHarnessAgent, AStartThatCannotSucceedFailsAtOnceAndSaysWhy) {
    {
        HarnessSettings settings;
        settings.agentPath = "/nonexistent/AgentZUV";
        AgentHarness harness(settings);
        EXPECT_FALSE(harness.StartAgent());
        EXPECT_NE(harness.Error().find("cannot start /nonexistent/AgentZUV"), std::string::npos)
            << harness.Error();
    }
    HarnessSettings settings;
    settings.agentPath = "/bin/sh";
    settings.startLimit = 600s;  // ending early must not wait for the limit
    AgentHarness harness(settings);
    EXPECT_FALSE(harness.StartAgent({"-c", "exit 7"}));
    EXPECT_NE(harness.Error().find("ended with status 7"), std::string::npos) << harness.Error();
}

TEST(AgentHarnessAgent, AnAgentThatIgnoresQuitIsTerminatedAndItsOutputKept) {
    HarnessSettings settings;
    settings.agentPath = "/bin/sh";
    settings.stopLimit = 100ms;
    AgentHarness harness(settings);
    ASSERT_TRUE(harness.Ready()) << harness.Error();
    // A stand-in answers the command pipe; the child only talks and waits.
    kelm::tools::FakeAgent pipe;
    ASSERT_TRUE(harness.StartAgent({"-c", "echo up; exec sleep 600"})) << harness.Error();
    EXPECT_TRUE(harness.AgentRunning());
    EXPECT_TRUE(harness.Command("<getalldevinfo/>").Replied("<result></result>"));

    EXPECT_EQ(harness.StopAgent(), 128 + SIGTERM);
    EXPECT_FALSE(harness.AgentRunning());
    EXPECT_EQ(harness.AgentOutput(), std::vector<std::string>{"up"});
    EXPECT_EQ(pipe.Requests().back(), "<quit/>");
}

TEST(AgentHarnessAgent, TheBuiltAgentStartsAnswersAndQuits) {
    if (AgentHarness::BuiltAgentPath().empty()) GTEST_SKIP() << "AgentZUV is not built yet";
    AgentHarness harness;
    ASSERT_TRUE(harness.StartAgent()) << harness.Error();
    EXPECT_TRUE(harness.Command("<getalldevinfo/>").Replied("<result></result>"));
    EXPECT_EQ(harness.StopAgent(), 0);
}

}  // namespace
