/*
 * Runs an agent program as a child process against a fake update server, simulated devices and a
 * recorder of its notices. The constructor prepares the environment, the server, the agent's
 * options and the recorder, in that order. The first failure stays in error_, which turns Ready()
 * false and makes StartAgent refuse. StartAgent spawns the child, gives its output to a reader
 * thread and probes the command pipe until it replies. Stopping goes through EndAgent, which waits
 * for the child, joins the reader and only then drops the child, so that StartAgent can be called
 * again.
 */
#include "tools/agent-harness/AgentHarness.h"

#include <signal.h>
#include <stdlib.h>

#include <cstring>
#include <stdexcept>

#include "device_link/FirmwarePackage.h"
#include "foundation/LogClient.h"
#include "platform/PortNamespace.h"
#include "shared_messages/AgentOptions.h"
#include "shared_messages/PipeNames.h"
#include "tools/log-collector/Collector.h"

namespace kelm::harness {

namespace {

// The probe that tells the agent is up: a command without side effects.
constexpr char kReadyProbe[] = "<getoptions/>";
// 1 << 20 is 1048576, the limit passed with each exchange on the command pipe.
constexpr size_t kReplyLimit = 1u << 20;
// Between the tries of a probe while nobody serves the pipe yet.
constexpr Ms kProbePause{2};

}  // namespace

Nvx::Hw::binary_object FirmwareObject(const std::string& name, uint32_t type, uint32_t version,
                                      std::vector<uint8_t> data, uint32_t flags) {
    Nvx::Hw::binary_object object;
    object.Type = type;
    object.strName = name;
    object.ulVersion = version;
    object.data = std::move(data);
    // Taken from object.data, because the parameter `data` has just been moved from. All three
    // sizes agree since the data is held uncompressed here.
    object.ulSize = static_cast<uint32_t>(object.data.size());
    object.ulUncompressedSize = object.ulSize;
    object.ulAllocSize = object.ulSize;
    object.ulFlags = flags;
    object.ulCRC32 = Nvx::Hw::Crc32(object.data.data(), object.data.size());
    return object;
}

SimulatedDevice::SimulatedDevice(uint32_t number, Ms restartSilence) {
    device_.SetRestartSilence(restartSilence);
    PF_DeviceInfo info;
    info.ulDevID = 77;
    info.devClass = 3;
    std::memcpy(info.strName.data(), "NVX", 3);
    info.ulSoftwareVersion = 0x01020003;
    // The series 1 sits in the top byte and the number in the low 24 bits: 42 gives 0x0100002A,
    // read back as "NVX-001-00000042". A number above 0xFFFFFF loses its upper bits.
    info.ulSerialNum = (1u << 24) | (number & 0xFFFFFF);
    device_.SetInfo(info);
    PF_BinObject main;
    main.Type = 2;
    main.SetName("main");
    main.ulVersion = 1;
    device_.AddObject(main, FirmwareLikeData(4096, number));
    // Started last, so that the device has its info and its object before anything can query it.
    sim_.Start();
}

SimulatedDevice::~SimulatedDevice() {
    // The link goes first, so that the port name never leads to a simulator that has stopped.
    Unplug();
    sim_.Stop();
}

std::string SimulatedDevice::Uin() const {
    return Nvx::Hw::device_info::FromWire(device_.Info()).GetSerialNumberText();
}

void SimulatedDevice::Plug(const std::string& port, const std::string& hardwareId) {
    // A device holds one port at a time: going from "COM5" to "COM6" removes the COM5 link first.
    // Plugging into the same port again just sets its link anew.
    if (!port_.empty() && port_ != port) Unplug();
    platform::SetPortLink(port, sim_.SlavePath(), hardwareId);
    port_ = port;
}

void SimulatedDevice::Unplug() {
    if (port_.empty()) return;
    platform::RemovePortLink(port_);
    port_.clear();
}

std::optional<uint32_t> SimulatedDevice::ObjectVersion(const std::string& name) const {
    const auto object = device_.ObjectNamed(name);
    if (!object) return std::nullopt;
    return object->record.ulVersion;
}

std::optional<std::vector<uint8_t>> SimulatedDevice::ObjectData(const std::string& name) const {
    const auto object = device_.ObjectNamed(name);
    if (!object) return std::nullopt;
    return object->plain;
}

std::filesystem::path AgentHarness::BuiltAgentPath() {
#ifdef KELM_AGENTZUV
    return KELM_AGENTZUV;
#else
    return {};
#endif
}

// settings_ is declared before sandbox_, so the prefix is in place when the sandbox is built.
// After an early return notices_ is still null, so the notice methods need Ready() to be true.
AgentHarness::AgentHarness(HarnessSettings settings)
    : settings_(std::move(settings)),
      sandbox_(settings_.sandboxPrefix, platform::testing::TestSandbox::UserFolders::Inside) {
    // The agent talks to the fake server directly, whatever proxy the machine names.
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    if (settings_.agentPath.empty()) settings_.agentPath = BuiltAgentPath();

    server_ = std::make_unique<kelm::tools::FakeUpdateServer>(sandbox_.Path() / "server");
    if (!server_->Start()) {
        Fail("the fake update server cannot listen on 127.0.0.1");
        return;
    }

    // What the agent reads at its start: the server to ask and the automatic update.
    Zuv::Service::CAgentOptions options;
    // Read first and written back whole, so that the options not set here keep their values.
    Zuv::Service::agent_options values = options.Get();
    const std::string address = server_->Address();
    values.server_name.assign(address.begin(), address.end());
    values.autoupdate = settings_.autoUpdate;
    options.Set(values);

    notices_ = std::make_unique<Zuv::Service::testing::RecordingNoticeServer>();
    if (!notices_->Serving()) {
        Fail("the notice pipe cannot be served");
        return;
    }

    if (settings_.logCollector) StartLogCollector();
}

AgentHarness::~AgentHarness() {
    // The agent ends first because it talks to everything below. The collector's thread is joined
    // before the collector goes, and sandbox_, a member, outlives this body, so its folders last
    // until the parts using them are down.
    EndAgent(true);
    if (collectorThread_.joinable()) {
        collectorStop_.Set();
        collectorThread_.join();
    }
    collector_.reset();
    devices_.clear();
    notices_.reset();
    server_.reset();
}

void AgentHarness::Fail(const std::string& what) {
    // Keeps the first cause only. Nothing clears it, so one failed start leaves the harness
    // unready for good.
    if (error_.empty()) error_ = what;
}

void AgentHarness::StartLogCollector() {
    // An absolute logPath replaces the sandbox folder in this join; a relative one lands inside
    // it.
    const std::filesystem::path path = sandbox_.Path() / settings_.logPath;
    collectorOutput_.reset(std::fopen(path.c_str(), "ab"));
    if (!collectorOutput_) {
        Fail("cannot write the log to " + path.string());
        return;
    }
    // Unbuffered, so a record can be read from the file as soon as it is written.
    std::setvbuf(collectorOutput_.get(), nullptr, _IONBF, 0);
    kelm::logcollector::CollectorOptions options;
    options.title = ZR480::Greyfin::kCollectorTitle;
    try {
        collector_ =
            std::make_unique<kelm::logcollector::Collector>(options, collectorOutput_.get());
    } catch (const std::exception& error) {
        Fail(std::string("the log collector cannot start: ") + error.what());
        return;
    }
    collectorThread_ = std::thread([this] { collector_->Run(collectorStop_); });
}

SimulatedDevice& AgentHarness::AddDevice(uint32_t number, Ms restartSilence) {
    // Held by pointer, so references returned earlier stay valid when the vector grows.
    devices_.push_back(std::make_unique<SimulatedDevice>(number, restartSilence));
    return *devices_.back();
}

bool AgentHarness::StartAgent(const std::vector<std::string>& args) {
    if (!Ready()) return false;
    // An agent that has exited still counts until StopAgent or TerminateAgent has cleared agent_.
    if (agent_) {
        Fail("the agent was started already");
        return false;
    }
    if (settings_.agentPath.empty()) {
        Fail("AgentZUV is not part of this build");
        return false;
    }
    // The child inherits this process's environment, so the variable is set before the start, or
    // removed in case an earlier harness left one.
    if (settings_.agentTiming.empty())
        ::unsetenv("KELM_AGENT_TIMING");
    else
        ::setenv("KELM_AGENT_TIMING", settings_.agentTiming.c_str(), 1);
    std::error_code startError;
    agent_ = platform::ChildProcess::Start(settings_.agentPath, args, startError);
    if (!agent_) {
        Fail("cannot start " + settings_.agentPath.string() + ": " + startError.message());
        return false;
    }
    // The agent's standard output is read all along, so that it can never
    // block on a full pipe.
    agentOutputReader_ = std::thread([this, child = agent_.get()] {
        // The thread uses its own raw pointer and never reads agent_. ReadLine gives nothing once
        // the output ends, which is what lets EndAgent join.
        while (auto line = child->ReadLine(platform::kInfinite)) {
            std::lock_guard<std::mutex> lock(outputMutex_);
            agentOutput_.push_back(std::move(*line));
        }
    });

    const auto end = std::chrono::steady_clock::now() + settings_.startLimit;
    for (;;) {
        // Each try gets only what is left: with a 30000 ms limit and 27000 ms gone, the probe may
        // take 3000 ms rather than 5000.
        const auto left = std::chrono::duration_cast<Ms>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        std::string reply;
        const auto call =
            platform::CallPipe(Zuv::Service::kUtilityCommandPipeName, kReadyProbe, reply,
                               kReplyLimit, std::min(left, settings_.commandDeadline));
        if (call == platform::PipeCall::Reply) return true;
        // Checked after every unanswered probe, so a child that exits with 7 is reported at once
        // even under a 600 s limit.
        if (const auto status = agent_->Wait(Ms(0))) {
            Fail("the agent ended with status " + std::to_string(*status) +
                 " before its command pipe answered");
            return false;
        }
        if (call == platform::PipeCall::NoServer)
            platform::Event().Wait(std::min(left, kProbePause));
    }
    Fail("the agent's command pipe did not answer within " +
         std::to_string(settings_.startLimit.count()) + " ms");
    return false;
}

bool AgentHarness::AgentRunning() { return agent_ && !agent_->Wait(Ms(0)); }

pid_t AgentHarness::AgentPid() const { return agent_ ? agent_->Pid() : -1; }

std::optional<int> AgentHarness::StopAgent() { return EndAgent(true); }

std::optional<int> AgentHarness::TerminateAgent() { return EndAgent(false); }

std::optional<int> AgentHarness::WaitForAgentExit(Ms limit) {
    if (!agent_) return std::nullopt;
    // Leaves agent_ and the reader in place; StopAgent afterwards returns the same status and
    // tidies up.
    return agent_->Wait(limit);
}

std::optional<int> AgentHarness::EndAgent(bool askFirst) {
    if (!agent_) return std::nullopt;
    // A child that has already ended skips every step below and just hands over its status.
    std::optional<int> status = agent_->Wait(Ms(0));
    if (!status && askFirst) {
        std::string reply;
        platform::CallPipe(Zuv::Service::kUtilityCommandPipeName, "<quit/>", reply, kReplyLimit,
                           settings_.commandDeadline);
        status = agent_->Wait(settings_.stopLimit);
    }
    if (!status) {
        agent_->Terminate();
        status = agent_->Wait(settings_.stopLimit);
    }
    // Copied before the kill, so an agent that needed SIGKILL yields no status. One ended by
    // Terminate does: a shell running sleep gives 128 + SIGTERM.
    const std::optional<int> ended = status;
    if (!status) {
        ::kill(agent_->Pid(), SIGKILL);
        agent_->Wait(platform::kInfinite);
    }
    // Its output ends with it; only then may the reader's child go.
    if (agentOutputReader_.joinable()) agentOutputReader_.join();
    // agentOutput_ is kept, so the lines of a later run are added after these.
    agent_.reset();
    return ended;
}

std::vector<std::string> AgentHarness::AgentOutput() const {
    std::lock_guard<std::mutex> lock(outputMutex_);
    return agentOutput_;
}

CommandResult AgentHarness::Command(const std::string& request) const {
    CommandResult result;
    result.call = platform::CallPipe(Zuv::Service::kUtilityCommandPipeName, request, result.reply,
                                     kReplyLimit, settings_.commandDeadline);
    return result;
}

int AgentHarness::WaitForNotice(const std::vector<std::string>& parts, size_t from) {
    return notices_->WaitFor(
        [&parts](const std::string& text) {
            // All parts must occur in the same notice, in any order; an empty list matches the
            // first notice.
            for (const std::string& part : parts)
                if (text.find(part) == std::string::npos) return false;
            return true;
        },
        from, settings_.noticeLimit);
}

}  // namespace kelm::harness
