// The real agent while the device it updates is unplugged and another one
// takes its port within a second: during the object write, or in the pause
// after a forced update's erase. The newcomer, which nobody chose, must come
// out as it went in; the update ends as one whose device was disconnected.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>

#include "device_link/PraxoCommands.h"
#include "foundation/XmlDocument.h"
#include "platform/Event.h"
#include "shared_messages/NoticeReaders.h"
#include "tools/agent-harness/AgentHarness.h"

namespace {

using namespace std::chrono_literals;
using kelm::harness::AgentHarness;
using kelm::harness::FirmwareObject;
using kelm::harness::HarnessSettings;
using kelm::harness::SimulatedDevice;

// The pause after an erase is long enough to swap the device in it; the
// other waits are short.
constexpr char kAgentTiming[] =
    "settle=20,restart=20000,retry=20,erase=4000,logpoll=20,logquiet=300,loglimit=5000";

std::string Attribute(const std::string& notice, const std::string& name) {
    TiXmlDocument document;
    ZR480::Utilities::ParseXmlDocument(document, notice);
    return Zuv::Service::GetRootAttribute(document, name.c_str());
}

std::string Frame(uint8_t type) {
    char text[8];
    std::snprintf(text, sizeof text, "rx %02X ", type);
    return text;
}

struct SwapRow {
    const char* what;
    const char* command;
    // The swap follows the first frame of type `request` that the chosen
    // device takes (after its first write command, with afterWrite).
    bool afterWrite;
    uint8_t request;
};

std::ostream& operator<<(std::ostream& out, const SwapRow& row) { return out << row.what; }

class DeviceSwap : public ::testing::TestWithParam<SwapRow> {
protected:
    static HarnessSettings Settings() {
        HarnessSettings settings;
        settings.agentTiming = kAgentTiming;
        return settings;
    }

    AgentHarness agent_{Settings()};
};

TEST_P(DeviceSwap, TheDeviceThatTookThePortGetsNothingAndTheUpdateEndsAsDisconnected) {
    const SwapRow& row = GetParam();
    ASSERT_TRUE(agent_.Ready()) << agent_.Error();
    SimulatedDevice& chosen = agent_.AddDevice(42, 100ms);
    SimulatedDevice& newcomer = agent_.AddDevice(43, 100ms);
    agent_.Server().Offer(chosen.Uin(),
                          {{FirmwareObject("main", 2, 2, FirmwareLikeData(64 * 1024, 42)), 11}});

    struct Trigger {
        platform::Event reached{platform::Event::Mode::ManualReset, false};
        bool writeSeen = false;
    };
    auto trigger = std::make_shared<Trigger>();
    const std::string write = Frame(PF_CMD_WRITE_OBJECT);
    const std::string request = Frame(row.request);
    const bool afterWrite = row.afterWrite;
    chosen.Sim().SetTrace([trigger, write, request, afterWrite](const std::string& line) {
        if (line.rfind(write, 0) == 0) trigger->writeSeen = true;
        if (afterWrite && !trigger->writeSeen) return;
        if (line.rfind(request, 0) == 0) trigger->reached.Set();
    });

    ASSERT_TRUE(agent_.StartAgent()) << agent_.Error();
    chosen.Plug("COM5");
    ASSERT_GE(agent_.WaitForNotice({"<hasfwupdate", " id=\"5\"", "phase=\"end\""}), 0);
    // A slow line: the write lasts seconds.
    chosen.Sim().SetLineRate(57600);
    const size_t from = agent_.Received().size();
    ASSERT_TRUE(agent_.Command("<" + std::string(row.command) + " id=\"5\" />").Replied("<ok/>"));
    ASSERT_TRUE(trigger->reached.Wait(60s)) << "the update never got as far as the swap";
    chosen.Unplug();
    newcomer.Plug("COM5");

    const int ended = agent_.WaitForNotice(
        {"<taskprocess", " id=\"5\"", "taskname=\"updatefw\"", "phase=\"end\""}, from);
    ASSERT_GE(ended, 0) << "the update did not end";
    const std::string end = agent_.Received()[ended];
    EXPECT_EQ(Attribute(end, "msgtype"), "2") << end;
    EXPECT_EQ(Attribute(end, "error_description"), "Устройство отключено") << end;
    // The newcomer is read as itself once the update has ended.
    EXPECT_GE(
        agent_.WaitForNotice({"<deviceinfo", " id=\"5\"", "name=\"" + newcomer.Uin() + "\""}, from),
        0);
    const SimRecords seen = newcomer.Sim().Records();
    EXPECT_EQ(seen.CountReceived(PF_CMD_WRITE_OBJECT), 0u);
    EXPECT_EQ(seen.CountReceived(PF_FRAME_DATA), 0u)
        << "a part of the firmware reached the newcomer";
    EXPECT_EQ(seen.CountReceived(PF_CMD_SHELL), 0u) << "the newcomer was erased";
    EXPECT_EQ(seen.CountReceived(PF_CMD_DELETE_OBJECT), 0u);
    EXPECT_EQ(newcomer.ObjectVersion("main"), 1u);
    EXPECT_EQ(agent_.StopAgent(), 0);
    chosen.Sim().SetTrace(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Rows, DeviceSwap,
                         ::testing::Values(SwapRow{"update, during the object write", "updatefw",
                                                   true, PF_FRAME_DATA},
                                           SwapRow{"forced update, during the object write",
                                                   "force_updatefw", true, PF_FRAME_DATA},
                                           SwapRow{"forced update, in the pause after its erase",
                                                   "force_updatefw", false, PF_CMD_SHELL}));

}  // namespace
