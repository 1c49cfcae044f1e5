// The agent program as it runs: AgentZUV as a child process in a private
// sandbox, with simulated devices on pseudo-terminals, the fake update server
// on loopback and a recording notice server in the utility's place.
#include "agent/program/AgentProgram.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <thread>

#include "agent/messaging/testing/RecordingNoticeServer.h"
#include "agent/program/ExpirationHours.h"
#include "agent/service/tests/ServiceTestSupport.h"
#include "foundation/RegistryUtils.h"
#include "foundation/TextUtils.h"
#include "platform/ChildProcess.h"
#include "platform/Endpoint.h"
#include "platform/NamedPipe.h"
#include "platform/UniqueFd.h"
#include "platform/testing/TestSandbox.h"
#include "shared_messages/AgentOptions.h"
#include "tools/praxo-sim/PraxoSimulator.h"
#include "tools/update-server/FakeUpdateServer.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using service_testing::SimulatedDevice;

namespace {

constexpr auto kBound = 60s;
constexpr wchar_t kExpirationValue[] = L"FirmwareExpirationDate";

// Polls `condition` until it holds; false when the bound passes first.
bool WaitUntil(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::optional<std::wstring> RegistryValue(const wchar_t* name) {
    std::wstring text;
    if (!ZR480::Utilities::RegReadStringW(Zuv::Service::kAgentRegistryKey, name, text,
                                          platform::Hive::CurrentUser))
        return std::nullopt;
    return text;
}

class AgentProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        sandbox_ = std::make_unique<platform::testing::TestSandbox>(
            "kelm-agent", platform::testing::TestSandbox::UserFolders::Inside);
        // The agent's checks go to the fake server, never to a real one.
        server_ = std::make_unique<kelm::tools::FakeUpdateServer>(sandbox_->Path() / "server");
        ASSERT_TRUE(server_->Start());
        Zuv::Service::CAgentOptions options;
        Zuv::Service::agent_options values = options.Get();
        const std::string address = server_->Address();
        values.server_name.assign(address.begin(), address.end());
        options.Set(values);
    }

    std::unique_ptr<platform::ChildProcess> StartAgent() {
        std::error_code error;
        auto agent = platform::ChildProcess::Start(AGENT_ZUV_PROGRAM, {}, error);
        EXPECT_TRUE(agent) << error.message();
        return agent;
    }

    // Starts the agent and returns once its loop runs: the window answers the
    // caching message only after the loop has handled it, and the loop runs
    // only after the start-up.
    std::unique_ptr<platform::ChildProcess> StartReadyAgent() {
        auto agent = StartAgent();
        if (!agent) return agent;
        EXPECT_TRUE(
            WaitUntil([] { return platform::EndpointServed(Zuv::Service::kAgentWindowName); }));
        EXPECT_EQ(SendCachingMessage(), platform::SendResult::Status::Answered);
        return agent;
    }

    static platform::SendResult::Status SendCachingMessage() {
        return platform::SendToEndpoint(Zuv::Service::kAgentWindowName,
                                        Zuv::Service::WM_FIRMWARE_CACHING, 0, {}, kBound)
            .status;
    }

    fs::path RuntimeFolder() const { return sandbox_->Path() / "rt"; }

    std::vector<fs::path> SocketsLeft() const {
        std::vector<fs::path> sockets;
        std::error_code error;
        for (const auto& entry : fs::recursive_directory_iterator(RuntimeFolder(), error))
            // The utility's notice pipe is the test's own.
            if (entry.is_socket() && entry.path().filename() != Zuv::Service::kNoticePipeName)
                sockets.push_back(entry.path());
        return sockets;
    }

    // Every path in the sandbox, and the contents of the registry's files.
    std::map<fs::path, std::string> Snapshot() const {
        std::map<fs::path, std::string> snapshot;
        for (const auto& entry : fs::recursive_directory_iterator(sandbox_->Path())) {
            std::string contents;
            const fs::path relative = fs::relative(entry.path(), sandbox_->Path());
            if (*relative.begin() == "registry" && entry.is_regular_file()) {
                std::ifstream file(entry.path(), std::ios::binary);
                contents.assign(std::istreambuf_iterator<char>(file), {});
            }
            snapshot[relative] = contents;
        }
        return snapshot;
    }

    std::unique_ptr<platform::testing::TestSandbox> sandbox_;
    std::unique_ptr<kelm::tools::FakeUpdateServer> server_;
};

TEST(ExpirationHoursTest, RegistryTextsAndTheirHours) {
    const struct {
        std::optional<std::wstring> text;
        int hours;
    } cases[] = {
        {std::nullopt, 24}, {L"12", 12}, {L"48", 48}, {L"0", 0},
        {L"49", 48},        {L"-5", 48}, {L"abc", 0}, {L"", 0},
        {L"12abc", 12},     {L" 7", 7},  {L"-0", 0},  {L"99999999999999999999", 48},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Zuv::Service::ExpirationHoursFrom(c.text), c.hours)
            << (c.text ? ZR480::Utilities::ToUtf8(*c.text) : "(absent)");
}

TEST(ExpirationHoursTest, ReadsTheAgentsRegistryValue) {
    platform::testing::TestSandbox sandbox("kelm-expiration",
                                           platform::testing::TestSandbox::UserFolders::Inside);
    EXPECT_EQ(Zuv::Service::ReadFirmwareExpirationHours(), 24);
    ASSERT_TRUE(ZR480::Utilities::RegWriteStringW(Zuv::Service::kAgentRegistryKey, kExpirationValue,
                                                  L"12", platform::Hive::CurrentUser));
    EXPECT_EQ(Zuv::Service::ReadFirmwareExpirationHours(), 12);
}

TEST_F(AgentProgramTest, ASecondAgentEndsAtOnceWithZeroAndChangesNothing) {
    auto first = StartReadyAgent();
    ASSERT_TRUE(first);
    const auto before = Snapshot();

    auto second = StartAgent();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Wait(kBound), 0);
    EXPECT_EQ(Snapshot(), before);
    // The first one still serves.
    EXPECT_EQ(SendCachingMessage(), platform::SendResult::Status::Answered);
}

TEST_F(AgentProgramTest, QuitSigtermAndSigintEndTheAgentWithZeroAndNoSocketLeft) {
    const struct {
        const char* name;
        std::function<void(platform::ChildProcess&)> stop;
    } ways[] = {
        {"quit",
         [](platform::ChildProcess&) {
             std::string reply;
             EXPECT_EQ(platform::CallPipe(Zuv::Service::kUtilityCommandPipeName, "<quit/>", reply,
                                          4096, kBound),
                       platform::PipeCall::Reply);
             EXPECT_EQ(reply, "<ok/>");
         }},
        {"SIGTERM", [](platform::ChildProcess& agent) { ::kill(agent.Pid(), SIGTERM); }},
        {"SIGINT", [](platform::ChildProcess& agent) { ::kill(agent.Pid(), SIGINT); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        auto agent = StartReadyAgent();
        ASSERT_TRUE(agent);
        ASSERT_FALSE(SocketsLeft().empty());
        way.stop(*agent);
        EXPECT_EQ(agent->Wait(kBound), 0);
        EXPECT_EQ(SocketsLeft(), std::vector<fs::path>());
    }
}

TEST_F(AgentProgramTest, AWindowThatCannotBeServedEndsTheAgentWithOne) {
    // Another program (not an agent: the single-instance lock is free) holds the name.
    platform::EndpointServer other(Zuv::Service::kAgentWindowName);
    auto agent = StartAgent();
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->Wait(kBound), 1);
    EXPECT_EQ(SocketsLeft(), std::vector<fs::path>{other.Path()});
}

TEST_F(AgentProgramTest, ACrashReportOfAnEarlierRunIsHandedOnAtStart) {
    const fs::path logs = sandbox_->Path() / "data" / "logs";
    fs::create_directories(logs);
    std::ofstream(logs / "crash-20260101-000000-1.txt") << "an earlier crash\n";
    auto agent = StartReadyAgent();
    ASSERT_TRUE(agent);
    EXPECT_TRUE(fs::exists(logs / "crash-20260101-000000-1.sent.txt"));
    EXPECT_FALSE(fs::exists(logs / "crash-20260101-000000-1.txt"));
}

// A log folder over its limit is emptied at start; the report must not go with it.
TEST_F(AgentProgramTest, AnEarlierCrashReportOutlivesTheStartUpPurgeOfAFullLogFolder) {
    const fs::path logs = sandbox_->Path() / "data" / "logs";
    fs::create_directories(logs);
    std::ofstream(logs / "old.log") << "";
    fs::resize_file(logs / "old.log", 11 << 20);
    std::ofstream(logs / "crash-20260101-000000-1.txt") << "an earlier crash\n";
    auto agent = StartReadyAgent();
    ASSERT_TRUE(agent);
    EXPECT_FALSE(fs::exists(logs / "old.log"));
    std::string logged;
    for (const auto& entry : fs::directory_iterator(logs)) {
        if (entry.path().extension() != ".log") continue;
        std::ifstream file(entry.path(), std::ios::binary);
        logged.append(std::istreambuf_iterator<char>(file), {});
    }
    EXPECT_NE(logged.find("UNHANDLED EXCEPTION:\r\nan earlier crash"), std::string::npos) << logged;
}

TEST_F(AgentProgramTest, TheCachingMessageSetsTheExpirationTo48Hours) {
    ASSERT_TRUE(ZR480::Utilities::RegWriteStringW(Zuv::Service::kAgentRegistryKey, kExpirationValue,
                                                  L"12", platform::Hive::CurrentUser));
    auto agent = StartAgent();
    ASSERT_TRUE(agent);
    ASSERT_TRUE(WaitUntil([] { return platform::EndpointServed(Zuv::Service::kAgentWindowName); }));
    // Answered once handled: the value is there when the answer is.
    ASSERT_EQ(SendCachingMessage(), platform::SendResult::Status::Answered);
    EXPECT_EQ(RegistryValue(kExpirationValue), L"48");
}

// A named pipe nobody writes to in place of the settings file, there when
// the agent starts or put there while it runs: the agent starts, serves its
// pipes and window, answers options it cannot store with an error, and ends
// on SIGTERM.
TEST_F(AgentProgramTest, ANamedPipeInPlaceOfTheSettingsFileHoldsNothingUp) {
    const fs::path hive = sandbox_->Path() / "registry" / "HKCU.reg";
    for (const bool beforeStart : {true, false}) {
        SCOPED_TRACE(beforeStart ? "there at the start" : "put there while it runs");
        fs::remove(hive);
        if (beforeStart) {
            ASSERT_EQ(::mkfifo(hive.c_str(), 0600), 0);
        }
        auto agent = StartReadyAgent();
        ASSERT_TRUE(agent);
        if (!beforeStart) {
            fs::remove(hive);
            ASSERT_EQ(::mkfifo(hive.c_str(), 0600), 0);
        }

        std::string reply;
        EXPECT_EQ(platform::CallPipe(Zuv::Service::kUtilityCommandPipeName,
                                     "<app_options server_name=\"other.example\" />", reply, 4096,
                                     kBound),
                  platform::PipeCall::Reply);
        EXPECT_EQ(reply, "<error/>");
        EXPECT_EQ(platform::CallPipe(Zuv::Service::kUtilityCommandPipeName, "<getalldevinfo/>",
                                     reply, 4096, kBound),
                  platform::PipeCall::Reply);
        EXPECT_EQ(SendCachingMessage(), platform::SendResult::Status::Answered);
        ::kill(agent->Pid(), SIGTERM);
        EXPECT_EQ(agent->Wait(kBound), 0);
        EXPECT_EQ(fs::symlink_status(hive).type(), fs::file_type::fifo) << "left as it was";
    }
}

// Senders that connect to the window and say nothing delay no caching message:
// the browser component waits only seconds for its answer.
TEST_F(AgentProgramTest, SilentSendersDelayNoCachingMessage) {
    auto agent = StartReadyAgent();
    ASSERT_TRUE(agent);
    ASSERT_TRUE(ZR480::Utilities::RegWriteStringW(Zuv::Service::kAgentRegistryKey, kExpirationValue,
                                                  L"12", platform::Hive::CurrentUser));
    const fs::path window = *platform::EndpointPath(Zuv::Service::kAgentWindowName);
    std::vector<platform::UniqueFd> silent;
    for (int i = 0; i < 5; ++i) {
        silent.emplace_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, window.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(
            ::connect(silent.back().get(), reinterpret_cast<sockaddr*>(&address), sizeof address),
            0);
    }
    // Each silent sender once held the window for its whole receive time (5 s).
    EXPECT_EQ(platform::SendToEndpoint(Zuv::Service::kAgentWindowName,
                                       Zuv::Service::WM_FIRMWARE_CACHING, 0, {}, 12s)
                  .status,
              platform::SendResult::Status::Answered);
    EXPECT_EQ(RegistryValue(kExpirationValue), L"48");
}

TEST_F(AgentProgramTest, TheStartUpScanAndThePortWatcherBothFindDevices) {
    Zuv::Service::testing::RecordingNoticeServer notices;
    ASSERT_TRUE(notices.Serving());
    SimulatedDevice before(5);
    SimulatedDevice after(7);
    before.Plug("COM5");

    auto agent = StartReadyAgent();
    ASSERT_TRUE(agent);
    after.Plug("COM7");

    const auto read = [&notices](const std::string& id, const std::string& uin) {
        return notices.WaitFor(
            [&](const std::string& text) {
                return text.find("<deviceinfo") != std::string::npos &&
                       text.find("id=\"" + id + "\"") != std::string::npos &&
                       text.find(uin) != std::string::npos;
            },
            0, kBound);
    };
    EXPECT_GE(read("5", before.Uin()), 0);
    EXPECT_GE(read("7", after.Uin()), 0);

    // Both are in the device list the utility asks for.
    std::string list;
    ASSERT_EQ(platform::CallPipe(Zuv::Service::kUtilityCommandPipeName, "<getalldevinfo/>", list,
                                 1 << 20, kBound),
              platform::PipeCall::Reply);
    EXPECT_NE(list.find(before.Uin()), std::string::npos) << list;
    EXPECT_NE(list.find(after.Uin()), std::string::npos) << list;
}

// The mended shutdown: a task still waiting for its device when the agent is
// told to quit sees the stop, reports, and is joined before the service goes.
TEST_F(AgentProgramTest, QuitWhileADeviceTaskWaitsForItsDeviceEndsTheAgentCleanly) {
    Zuv::Service::testing::RecordingNoticeServer notices;
    ASSERT_TRUE(notices.Serving());
    SimulatedDevice silent(5);
    silent.sim.Faults().DropRequests(1000000);
    silent.Plug("COM5");

    auto agent = StartReadyAgent();
    ASSERT_TRUE(agent);
    ASSERT_TRUE(
        silent.sim.WaitUntil([](const SimRecords& r) { return !r.received.empty(); }, kBound));
    std::string reply;
    ASSERT_EQ(
        platform::CallPipe(Zuv::Service::kUtilityCommandPipeName, "<quit/>", reply, 4096, kBound),
        platform::PipeCall::Reply);
    EXPECT_EQ(agent->Wait(kBound), 0);
    EXPECT_EQ(SocketsLeft(), std::vector<fs::path>());
}

}  // namespace
