// The harness for everything that runs the real agent (the end-to-end tests,
// the demo, the agent benchmark): a private sandbox with the KELM_* folders,
// the fake update server on 127.0.0.1, simulated devices plugged in as COMn
// with a USB hardware id, the log collector when wanted, a recording server
// on the utility's notice pipe, a client of the agent's command pipe, and
// AgentZUV itself as a child process, every wait bounded.
//
// Use:
//     kelm::harness::AgentHarness agent;             // sandbox, server, notice recorder
//     ASSERT_TRUE(agent.Ready()) << agent.Error();
//     auto& device = agent.AddDevice(42);            // "NVX" serial 42 holding "main" v1
//     agent.Server().Offer(device.Uin(), {{kelm::harness::FirmwareObject("main", 2, 2,
//                                          FirmwareLikeData(4096)), 11}});
//     ASSERT_TRUE(agent.StartAgent()) << agent.Error();   // returns once its command pipe answers
//     device.Plug("COM5");                           // the agent sees an arrival
//     agent.WaitForNotice({"<hasfwupdate", "phase=\"end\""});
//     agent.Command("<updatefw id=\"5\" />");          // {PipeCall::Reply, "<ok/>"}
//     agent.WaitForNotice({"taskprocess", "updatefw", "phase=\"end\""});
//     EXPECT_EQ(device.ObjectVersion("main"), 2u);
//     EXPECT_EQ(agent.StopAgent(), 0);               // "quit", then its exit status
//
// The harness changes this process's environment (the KELM_* folders,
// no_proxy), so one harness lives at a time in a process; the agent inherits it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/messaging/testing/RecordingNoticeServer.h"
#include "device_link/DeviceRecords.h"
#include "platform/ChildProcess.h"
#include "platform/Event.h"
#include "platform/NamedPipe.h"
#include "platform/testing/TestSandbox.h"
#include "tools/praxo-sim/FirmwareLikeData.h"
#include "tools/praxo-sim/PraxoSimulator.h"
#include "tools/praxo-sim/SimDevice.h"
#include "tools/update-server/FakeUpdateServer.h"

namespace kelm::logcollector {
class Collector;
}

namespace kelm::harness {

using Ms = std::chrono::milliseconds;

// The hardware id of the maker's USB serial adapter.
inline constexpr char kMakerHardwareId[] = "USB\\VID_10C4&PID_EA60";

// A firmware object with its sizes and CRC filled in from `data`. `flags`
// ask the device link to compress and encipher it on its way to the device
// (PF_BinObject::kFlagCompressed, kFlagEnciphered), as firmware travels.
Nvx::Hw::binary_object FirmwareObject(const std::string& name, uint32_t type, uint32_t version,
                                      std::vector<uint8_t> data, uint32_t flags = 0);

// One simulated device of the maker on a pseudo-terminal of its own: "NVX"
// of series 1 with serial number `number`, holding the object "main" (type 2)
// of version 1, answering a soft restart after `restartSilence`.
class SimulatedDevice {
public:
    explicit SimulatedDevice(uint32_t number, Ms restartSilence = Ms(200));
    ~SimulatedDevice();
    SimulatedDevice(const SimulatedDevice&) = delete;
    SimulatedDevice& operator=(const SimulatedDevice&) = delete;

    // The UIN the agent reads from it, e.g. "NVX-001-00000042".
    std::string Uin() const;
    // Links `port` ("COM5") to the device with the hardware id, so the
    // agent's port watcher sees an arrival; Unplug removes the link again.
    void Plug(const std::string& port, const std::string& hardwareId = kMakerHardwareId);
    void Unplug();
    const std::string& Port() const { return port_; }
    // The version of the stored object named `name`; nothing when it has none.
    std::optional<uint32_t> ObjectVersion(const std::string& name) const;
    // Its plain data (deciphered and inflated); nothing when it has none.
    std::optional<std::vector<uint8_t>> ObjectData(const std::string& name) const;

    PraxoSimulator& Sim() { return sim_; }
    SimDevice& Device() { return device_; }

private:
    PraxoSimulator sim_;
    SimDevice device_{sim_};
    std::string port_;
};

struct HarnessSettings {
    std::string sandboxPrefix = "kelm-agent";
    // Serve the log collector's title and write the agent's log records to
    // `logPath` (inside the sandbox when relative).
    bool logCollector = false;
    std::filesystem::path logPath = "agent-log.txt";
    // The agent's option AutoUpdate, written before it starts.
    bool autoUpdate = false;
    // How long the agent may take to answer its command pipe after its start,
    // and to end after "quit" or SIGTERM.
    Ms startLimit{30000};
    Ms stopLimit{30000};
    // One exchange on the command pipe (the utility's is 5 s).
    Ms commandDeadline{5000};
    // Waits for notifications.
    Ms noticeLimit{60000};
    // The program; empty: the AgentZUV of this build.
    std::filesystem::path agentPath;
    // The agent's shortened waits as "name=ms" pairs (its KELM_AGENT_TIMING,
    // e.g. "settle=200,logquiet=100"); empty: the waits real devices need.
    std::string agentTiming;
};

struct CommandResult {
    platform::PipeCall call = platform::PipeCall::Failed;
    std::string reply;  // with PipeCall::Reply

    bool Replied(const std::string& text) const {
        return call == platform::PipeCall::Reply && reply == text;
    }
};

class AgentHarness {
public:
    explicit AgentHarness(HarnessSettings settings = {});
    // Ends the agent ("quit", then SIGTERM, then a kill), then the rest.
    ~AgentHarness();
    AgentHarness(const AgentHarness&) = delete;
    AgentHarness& operator=(const AgentHarness&) = delete;

    // False when a part could not be started (Error() says which).
    bool Ready() const { return error_.empty(); }
    const std::string& Error() const { return error_; }

    const std::filesystem::path& Folder() const { return sandbox_.Path(); }
    kelm::tools::FakeUpdateServer& Server() { return *server_; }
    Zuv::Service::testing::RecordingNoticeServer& Notices() { return *notices_; }
    // The AgentZUV of this build; empty when it was not built.
    static std::filesystem::path BuiltAgentPath();

    // A new simulated device, owned by the harness, not yet plugged in.
    SimulatedDevice& AddDevice(uint32_t number, Ms restartSilence = Ms(200));

    // Starts the agent and returns once its command pipe answers; false (and
    // Error()) when it cannot start, ends early or does not answer in time.
    bool StartAgent(const std::vector<std::string>& args = {});
    bool AgentRunning();
    pid_t AgentPid() const;
    // Sends "quit" and waits for the agent to end; SIGTERM when it does not.
    // Its exit status; nothing when it had to be killed or none runs.
    std::optional<int> StopAgent();
    // Sends SIGTERM and waits; the exit status, nothing when it had to be killed.
    std::optional<int> TerminateAgent();
    // Waits for the agent to end on its own.
    std::optional<int> WaitForAgentExit(Ms limit);
    // What the agent wrote on its standard output so far, line by line.
    std::vector<std::string> AgentOutput() const;

    // One exchange on the agent's command pipe.
    CommandResult Command(const std::string& request) const;

    // The index of the first notification from `from` on that holds every one
    // of `parts`; -1 when none came within the notice limit.
    int WaitForNotice(const std::vector<std::string>& parts, size_t from = 0);
    std::vector<std::string> Received() const { return notices_->Received(); }

private:
    void StartLogCollector();
    std::optional<int> EndAgent(bool askFirst);
    void Fail(const std::string& what);

    HarnessSettings settings_;
    platform::testing::TestSandbox sandbox_;
    std::string error_;
    std::unique_ptr<kelm::tools::FakeUpdateServer> server_;
    std::unique_ptr<Zuv::Service::testing::RecordingNoticeServer> notices_;
    std::vector<std::unique_ptr<SimulatedDevice>> devices_;

    platform::Event collectorStop_;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> collectorOutput_{nullptr, &std::fclose};
    std::unique_ptr<kelm::logcollector::Collector> collector_;
    std::thread collectorThread_;

    std::unique_ptr<platform::ChildProcess> agent_;
    std::thread agentOutputReader_;
    mutable std::mutex outputMutex_;
    std::vector<std::string> agentOutput_;
};

}  // namespace kelm::harness
