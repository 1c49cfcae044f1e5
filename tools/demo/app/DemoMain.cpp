// kelm-demo (./run demo): the agent keeping a device's firmware current, end
// to end. In a private sandbox it starts the log collector, the fake update
// server offering newer firmware, AgentZUV with shortened waits and a
// simulated device plugged in as COM5. The agent finds and reads the device
// and checks for updates; the demo asks it to update the device, as the
// utility would, and prints what the agent reports. Then it checks on the
// simulator that the device holds the new firmware, byte for byte, and tells
// the agent to quit. Every wait is bounded; any step that fails or runs out
// of time ends the demo with a non-zero status and says why.
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "device_link/Records.h"
#include "foundation/RegistryUtils.h"
#include "shared_messages/AgentOptions.h"
#include "tools/agent-harness/AgentHarness.h"
#include "tools/demo/NoticeFeed.h"
#include "tools/demo/NoticeText.h"

namespace {

using kelm::demo::NoticeLine;
using kelm::harness::Ms;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kDeviceNumber = 42;
constexpr int kPort = 5;
// The device restarts after its update; the agent waits for it as for a real
// one, with the waits shortened to what the simulator needs.
constexpr Ms kRestartSilence{200};
constexpr char kAgentTiming[] =
    "settle=300,restart=5000,retry=50,erase=100,logpoll=20,logquiet=100,loglimit=1000";
constexpr Ms kFindLimit{20000};
constexpr Ms kUpdateLimit{40000};
constexpr size_t kLogLinesOnFailure = 15;

struct Firmware {
    std::string name;
    uint32_t type;
    uint32_t version;
    size_t size;
    uint32_t elemid;
};

// What the update server offers: a newer main firmware and a note base the
// device does not hold yet, compressed and enciphered on their way into it.
const std::vector<Firmware> kOffered = {
    {"main", 2, 2, 192 * 1024, 11},
    {"notes", 3, 1, 64 * 1024, 12},
};

void Say(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}
void Step(const std::string& title) { Say("== " + title); }
void Detail(const std::string& text) { Say("   " + text); }

std::string Version(std::optional<uint32_t> version) {
    return version ? "v" + std::to_string(*version) : "none";
}

std::vector<uint8_t> FirmwareBytes(const Firmware& firmware) {
    return FirmwareLikeData(firmware.size, firmware.elemid);
}

class Demo {
public:
    Demo() : harness_(Settings()) {}

    // The steps in order; false, with Failure() saying why, at the first that fails.
    bool Run() {
        return SetUp() && StartAgent() && FindDevice() && Update() && CheckDevice() && Quit();
    }
    const std::string& Failure() const { return failure_; }

    // The last lines of the agent's log, for a failure's reader.
    void ShowLogTail() const {
        const std::vector<std::string> lines = LogLines();
        if (lines.empty()) return;
        Step("The agent's last log lines");
        const size_t from =
            lines.size() > kLogLinesOnFailure ? lines.size() - kLogLinesOnFailure : 0;
        for (size_t i = from; i < lines.size(); ++i) Detail(lines[i]);
    }

private:
    static constexpr char kLogName[] = "agent-log.txt";

    std::vector<std::string> LogLines() const {
        std::ifstream log(harness_.Folder() / kLogName);
        std::vector<std::string> lines;
        for (std::string line; std::getline(log, line);) lines.push_back(line);
        return lines;
    }

    static kelm::harness::HarnessSettings Settings() {
        kelm::harness::HarnessSettings settings;
        settings.sandboxPrefix = "kelm-demo";
        settings.logCollector = true;
        settings.logPath = kLogName;
        settings.startLimit = Ms(15000);
        settings.stopLimit = Ms(10000);
        settings.agentTiming = kAgentTiming;
        return settings;
    }

    bool Fail(const std::string& why) {
        failure_ = why;
        return false;
    }

    bool SetUp() {
        Step("Setting up a private sandbox in " + harness_.Folder().string());
        if (!harness_.Ready()) return Fail(harness_.Error());
        feed_.emplace(harness_.Notices(),
                      [](const std::string& line) { Detail("agent | " + line); });
        device_ = &harness_.AddDevice(kDeviceNumber, kRestartSilence);

        std::vector<kelm::tools::OfferedObject> offer;
        std::string offered;
        for (const Firmware& firmware : kOffered) {
            const uint32_t flags = PF_BinObject::kFlagCompressed | PF_BinObject::kFlagEnciphered;
            offer.push_back(
                {kelm::harness::FirmwareObject(firmware.name, firmware.type, firmware.version,
                                               FirmwareBytes(firmware), flags),
                 firmware.elemid});
            offered += (offered.empty() ? "" : " and ") + firmware.name + " v" +
                       std::to_string(firmware.version) + " (" +
                       std::to_string(firmware.size / 1024) + " KiB)";
        }
        harness_.Server().Offer(device_->Uin(), offer);

        const auto info = Nvx::Hw::device_info::FromWire(device_->Device().Info());
        Detail("simulated device  " + device_->Uin() + " (model " + info.strName + ", software " +
               info.GetSoftwareVersionText() + ") holding " + Holdings());
        Detail("update server     " + harness_.Server().Address() + " offering " + offered +
               ", to be sent compressed and enciphered");
        Detail("log collector     taking the agent's log records");
        for (const Firmware& firmware : kOffered)
            before_.push_back(device_->ObjectVersion(firmware.name));

        // The agent's texts in English rather than in the source language.
        if (!ZR480::Utilities::RegWriteStringW(Zuv::Service::kAgentRegistryKey, L"CurrentLanguage",
                                               L"ENG", ZR480::Utilities::RootKey::CurrentUser))
            return Fail("cannot choose the agent's language in the sandbox registry");
        return true;
    }

    // "main v1": each object the device holds with its version.
    std::string Holdings() const {
        std::string held;
        for (const auto& [number, object] : device_->Device().Objects())
            held += (held.empty() ? "" : ", ") + object.record.Name() + " v" +
                    std::to_string(object.record.ulVersion);
        return held.empty() ? "no firmware" : held;
    }

    bool StartAgent() {
        Step("Starting AgentZUV");
        if (!harness_.StartAgent()) return Fail(harness_.Error());
        Detail("running as process " + std::to_string(harness_.AgentPid()) +
               ", its command pipe answers");
        return true;
    }

    bool FindDevice() {
        Step("Plugging the device in as " + kelm::demo::PortName(kPort));
        device_->Plug(kelm::demo::PortName(kPort));
        const auto checked = feed_->Follow(
            [](const NoticeLine& line) {
                return line.device == kPort &&
                       ((line.element == "hasfwupdate" && line.phase == "end") || line.failed);
            },
            kFindLimit);
        if (!checked)
            return Fail("no update check result for " + kelm::demo::PortName(kPort) + " within " +
                        Seconds(kFindLimit));
        if (checked->failed) return Fail("the agent reports " + checked->text);
        if (checked->state != 0) return Fail("the agent found no newer firmware for the device");
        return true;
    }

    bool Update() {
        const std::string command = "<updatefw id=\"" + std::to_string(kPort) + "\" />";
        Step("Asking for the update: " + command);
        const auto reply = harness_.Command(command);
        if (!reply.Replied("<ok/>"))
            return Fail("the agent did not accept " + command +
                        (reply.call == platform::PipeCall::Reply ? ": it answered " + reply.reply
                                                                 : ": no answer"));
        Detail("the agent answers <ok/>");
        const auto ended = feed_->Follow(
            [](const NoticeLine& line) {
                const bool taskEnd =
                    line.device == kPort && line.element == "taskprocess" && line.phase == "end";
                return (taskEnd && (line.task == "updatefw" || line.failed)) ||
                       (line.element == "message" && line.failed);
            },
            kUpdateLimit);
        if (!ended) return Fail("the update did not end within " + Seconds(kUpdateLimit));
        if (ended->failed) return Fail("the agent reports " + ended->text);
        return true;
    }

    bool CheckDevice() {
        Step("Checking the device on the simulator");
        for (size_t i = 0; i < kOffered.size(); ++i) {
            const Firmware& firmware = kOffered[i];
            const auto version = device_->ObjectVersion(firmware.name);
            const auto data = device_->ObjectData(firmware.name);
            if (version != firmware.version)
                return Fail("the device holds " + firmware.name + " " + Version(version) +
                            " instead of v" + std::to_string(firmware.version));
            if (!data || *data != FirmwareBytes(firmware))
                return Fail("the device's " + firmware.name +
                            " differs from what the server offered");
            Detail(firmware.name + " " + Version(before_[i]) + " -> " + Version(version) +
                   ", its " + std::to_string(data->size()) + " bytes the same as the server's");
        }
        return true;
    }

    bool Quit() {
        Step("Stopping the agent: <quit/>");
        const auto status = harness_.StopAgent();
        if (!status) return Fail("the agent did not end after quit and had to be killed");
        if (*status != 0) return Fail("the agent ended with status " + std::to_string(*status));
        Detail("AgentZUV ended with status 0; the log collector took " +
               std::to_string(LogLines().size()) + " lines of its log");
        return true;
    }

    static std::string Seconds(Ms limit) { return std::to_string(limit.count() / 1000) + " s"; }

    kelm::harness::AgentHarness harness_;
    kelm::harness::SimulatedDevice* device_ = nullptr;
    std::optional<kelm::demo::NoticeFeed> feed_;
    // The versions the device held before the update, in the order of kOffered.
    std::vector<std::optional<uint32_t>> before_;
    std::string failure_;
};

}  // namespace

int main() {
    const auto start = Clock::now();
    Say("kelm-demo: AgentZUV updates the firmware of a simulated device");
    bool passed = false;
    std::string failure;
    try {
        Demo demo;
        passed = demo.Run();
        if (!passed) {
            failure = demo.Failure();
            demo.ShowLogTail();
        }
    } catch (const std::exception& error) {
        failure = error.what();
    }
    const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", elapsed);
    if (passed) {
        Say(std::string("Demo passed (") + seconds + ")");
        return 0;
    }
    Say("Demo FAILED: " + failure + " (" + seconds + ")");
    return 1;
}
