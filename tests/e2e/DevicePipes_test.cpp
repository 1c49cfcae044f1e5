// The real agent's two device pipes: the device-query pipe "kelm-nvx-praxo"
// that gives the browser component a port's 49-byte device record, waiting
// for a device that arrives after the request, and the UIN pipe
// "kelm-nvx-input" that passes an outside program's request to the device it
// names and returns the device's answer.
#include "agent/pipes/DevicePipes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "device_link/ByteOrder.h"
#include "device_link/Frame.h"
#include "platform/NamedPipe.h"
#include "tests/e2e/PipeClients.h"
#include "tools/agent-harness/AgentHarness.h"

using namespace std::chrono_literals;
using kelm::harness::AgentHarness;
using kelm::harness::HarnessSettings;
using kelm::harness::SimulatedDevice;
using platform::PipeCall;
using Zuv::Service::kDeviceQueryPipeName;
using Zuv::Service::kUinPipeName;

namespace {

constexpr auto kCallLimit = 60000ms;

HarnessSettings Settings(const std::string& timing) {
    HarnessSettings settings;
    settings.sandboxPrefix = "kelm-e2e-pipes";
    settings.agentTiming = "settle=200,retry=50," + timing;
    return settings;
}

PipeCall Call(const char* pipe, const std::string& request, std::string& reply) {
    return platform::CallPipe(pipe, request, reply, 8192, kCallLimit);
}

uint32_t U32At(const std::string& bytes, size_t offset) {
    return praxo_wire::GetU32(reinterpret_cast<const uint8_t*>(bytes.data()) + offset);
}

bool StartAgent(AgentHarness& agent) {
    if (!agent.StartAgent()) {
        ADD_FAILURE() << agent.Error();
        return false;
    }
    return e2e::WaitUntilServed(kDeviceQueryPipeName) && e2e::WaitUntilServed(kUinPipeName);
}

// Gives the device an identity whose every field differs from the others.
PF_DeviceInfo DistinctIdentity(SimulatedDevice& device, uint32_t number) {
    PF_DeviceInfo info;
    info.ulDevID = 0x11223344;
    info.devClass = 3;
    std::memcpy(info.strName.data(), "NVX", 3);
    info.ulHardwareVersion = 0x00050006;
    info.ulSoftwareVersion = 0x01020003;
    info.ulSerialNum = (7u << 24) | number;
    device.Device().SetInfo(info);
    return info;
}

// The agent has read the device on `port` (its UIN is in a "deviceinfo").
bool WaitUntilIdentified(AgentHarness& agent, int port, SimulatedDevice& device) {
    return agent.WaitForNotice(
               {"<deviceinfo ", "id=\"" + std::to_string(port) + "\"", device.Uin()}) >= 0;
}

// Asked for COM6 before any device is there, the pipe waits; the device
// plugged in once the request has been sent is read and its record is the answer.
TEST(DeviceQueryPipe, AnswersWithTheRecordOfADeviceThatArrivesAfterTheRequest) {
    AgentHarness agent(Settings("query=60000,queryretry=100"));
    ASSERT_TRUE(agent.Ready()) << agent.Error();
    auto& device = agent.AddDevice(42);
    const PF_DeviceInfo info = DistinctIdentity(device, 42);
    ASSERT_TRUE(StartAgent(agent));

    const platform::UniqueFd client = e2e::SendRequest(kDeviceQueryPipeName, "COM6");
    ASSERT_GE(client.get(), 0);
    device.Plug("COM6");
    std::string reply;
    ASSERT_TRUE(e2e::ReadAnswer(client.get(), reply, kCallLimit));
    ASSERT_EQ(reply.size(), 49u);
    EXPECT_EQ(U32At(reply, 0), info.ulDevID);
    EXPECT_EQ(static_cast<uint8_t>(reply[4]), info.devClass);
    std::string name("NVX");
    name.resize(32, '\0');
    EXPECT_EQ(reply.substr(5, 32), name);
    EXPECT_EQ(U32At(reply, 37), info.ulHardwareVersion);
    EXPECT_EQ(U32At(reply, 41), info.ulSoftwareVersion);
    EXPECT_EQ(U32At(reply, 45), info.ulSerialNum);
}

// A port no device uses is answered with nothing once the (shortened) limit
// has passed; an empty request names the first device in port-name order.
TEST(DeviceQueryPipe, AnUnknownPortGetsNothingAndAnEmptyRequestTheFirstDevice) {
    AgentHarness agent(Settings("query=1500,queryretry=100"));
    ASSERT_TRUE(agent.Ready()) << agent.Error();
    auto& on3 = agent.AddDevice(3);
    auto& on12 = agent.AddDevice(12);
    on3.Plug("COM3");
    on12.Plug("COM12");
    ASSERT_TRUE(StartAgent(agent));
    ASSERT_TRUE(WaitUntilIdentified(agent, 3, on3));
    ASSERT_TRUE(WaitUntilIdentified(agent, 12, on12));

    std::string reply;
    EXPECT_EQ(Call(kDeviceQueryPipeName, "COM9", reply), PipeCall::NoReply);
    EXPECT_EQ(reply, "");

    // "COM12" sorts before "COM3".
    ASSERT_EQ(Call(kDeviceQueryPipeName, "", reply), PipeCall::Reply);
    ASSERT_EQ(reply.size(), 49u);
    EXPECT_EQ(U32At(reply, 45), (1u << 24) | 12u);
    ASSERT_EQ(Call(kDeviceQueryPipeName, "COM3", reply), PipeCall::Reply);
    ASSERT_EQ(reply.size(), 49u);
    EXPECT_EQ(U32At(reply, 45), (1u << 24) | 3u);
}

// The request travels to the device whole, after the command code, and the
// device's own answer comes back; requests that name no attached device get
// no answer and never reach a device.
TEST(UinPipe, ARequestIsAnsweredByTheDeviceItNames) {
    AgentHarness agent(Settings("uin=30000"));
    ASSERT_TRUE(agent.Ready()) << agent.Error();
    auto& device = agent.AddDevice(42);
    auto& other = agent.AddDevice(43);
    const std::string answer = "<answer><state>ready</state></answer>";
    device.Device().SetRawScript([&answer](const SimBytes& request) {
        SimBytes reply(request.begin(), request.begin() + std::min<size_t>(4, request.size()));
        reply.insert(reply.end(), answer.begin(), answer.end());
        return std::vector<SimFrame>{SimFrame{PF_CMD_RAW, reply}};
    });
    device.Plug("COM5");
    other.Plug("COM6");
    ASSERT_TRUE(StartAgent(agent));
    ASSERT_TRUE(WaitUntilIdentified(agent, 5, device));
    ASSERT_TRUE(WaitUntilIdentified(agent, 6, other));

    const std::string request =
        "<request><UIN>" + device.Uin() + "</UIN><command>status</command></request>";
    struct Case {
        std::string request;
        PipeCall call;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {request, PipeCall::Reply, answer},
        {"<request><UIN>NVX-001-00000099</UIN></request>", PipeCall::NoReply, ""},
        {"<request><command>status</command></request>", PipeCall::NoReply, ""},
        {"UIN " + device.Uin(), PipeCall::NoReply, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        std::string reply;
        EXPECT_EQ(Call(kUinPipeName, c.request, reply), c.call);
        EXPECT_EQ(reply, c.reply);
    }

    const auto raw = device.Device().RawRequests();
    ASSERT_EQ(raw.size(), 1u);
    ASSERT_GE(raw[0].size(), 4u);
    EXPECT_EQ(praxo_wire::GetU32(raw[0].data()), 0x301u);
    EXPECT_EQ(std::string(raw[0].begin() + 4, raw[0].end()), request);
    EXPECT_TRUE(other.Device().RawRequests().empty());
}

// Each device pipe drops a client that connects and sends nothing once the
// client time-out has passed, and serves the next one.
TEST(DevicePipes, ASilentClientDelaysTheNextOnlyUntilTheClientTimeout) {
    AgentHarness agent(Settings("client=300,accept=50,query=30000,queryretry=100"));
    ASSERT_TRUE(agent.Ready()) << agent.Error();
    auto& device = agent.AddDevice(42);
    device.Plug("COM5");
    ASSERT_TRUE(StartAgent(agent));
    ASSERT_TRUE(WaitUntilIdentified(agent, 5, device));

    const std::string uinRequest = "<request><UIN>" + device.Uin() + "</UIN></request>";
    const struct {
        const char* pipe;
        std::string request;
        size_t replySize;
    } cases[] = {
        {kDeviceQueryPipeName, "COM5", 49},
        {kUinPipeName, uinRequest, std::strlen(SimDevice::kRawCommandAnswer)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pipe);
        const platform::UniqueFd silent = e2e::ConnectSilently(c.pipe);
        ASSERT_GE(silent.get(), 0);
        std::string reply;
        EXPECT_EQ(Call(c.pipe, c.request, reply), PipeCall::Reply);
        EXPECT_EQ(reply.size(), c.replySize);
    }
}

}  // namespace
