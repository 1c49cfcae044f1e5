// The real agent while it waits on a device: for an erase to finish, for a
// restarted device to settle, for one that never answers again. Quit ends the
// agent within seconds all the same, however long those waits are set.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/Event.h"
#include "tools/agent-harness/AgentHarness.h"

namespace {

using namespace std::chrono_literals;
using kelm::harness::AgentHarness;
using kelm::harness::FirmwareObject;
using kelm::harness::HarnessSettings;
using kelm::harness::SimulatedDevice;

bool ErasureAsked(SimulatedDevice& device) {
    const auto texts = device.Device().ShellTexts();
    return std::find(texts.begin(), texts.end(), "create") != texts.end();
}

struct DeviceWait {
    const char* name;
    // The agent's device waits: the one under test lasts a minute.
    const char* agentTiming;
    const char* command;
    // Seen on the device once the agent is in (or about to enter) the wait.
    char trigger[8];
    // From the trigger on, the device answers nothing.
    bool silentAfter;
};

TEST(DeviceWaits, QuitEndsTheAgentWithinSecondsWhateverItWaitsForOnADevice) {
    const DeviceWait cases[] = {
        {"the pause after an erase", "settle=20,retry=20,erase=60000", "force_updatefw", "", false},
        {"a restarted device settling", "settle=60000,retry=20,erase=20", "updatefw", "rx A4 ",
         false},
        {"a restarted device that never answers again",
         "settle=20,restart=60000,retry=500,erase=20", "updatefw", "rx A4 ", true},
    };
    for (const DeviceWait& wait : cases) {
        SCOPED_TRACE(wait.name);
        HarnessSettings settings;
        settings.agentTiming = wait.agentTiming;
        AgentHarness agent(settings);
        ASSERT_TRUE(agent.Ready()) << agent.Error();
        SimulatedDevice& device = agent.AddDevice(42, 100ms);
        agent.Server().Offer(device.Uin(),
                             {{FirmwareObject("main", 2, 2, FirmwareLikeData(40 * 1024, 7)), 11}});

        auto triggered =
            std::make_shared<platform::Event>(platform::Event::Mode::ManualReset, false);
        const std::string trigger = wait.trigger;
        if (!trigger.empty()) {
            SimFaultPlan& faults = device.Sim().Faults();
            const bool silentAfter = wait.silentAfter;
            device.Sim().SetTrace(
                [trigger, triggered, &faults, silentAfter](const std::string& line) {
                    if (line.rfind(trigger, 0) != 0 || triggered->IsSet()) return;
                    if (silentAfter) faults.DropRequests(1 << 30);
                    triggered->Set();
                });
        }

        ASSERT_TRUE(agent.StartAgent()) << agent.Error();
        device.Plug("COM5");
        ASSERT_GE(agent.WaitForNotice({"<hasfwupdate", " id=\"5\"", "phase=\"end\""}), 0);
        ASSERT_TRUE(
            agent.Command("<" + std::string(wait.command) + " id=\"5\" />").Replied("<ok/>"));
        if (trigger.empty()) {
            const auto end = std::chrono::steady_clock::now() + 60s;
            while (!ErasureAsked(device) && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(20ms);
            ASSERT_TRUE(ErasureAsked(device)) << "the device was never erased";
        } else {
            ASSERT_TRUE(triggered->Wait(60s)) << "the device never saw " << trigger;
        }

        agent.Command("<quit/>");
        EXPECT_EQ(agent.WaitForAgentExit(15s), 0);
        agent.StopAgent();  // forgets the ended agent, or ends one that hangs
        device.Sim().SetTrace(nullptr);
    }
}

}  // namespace
