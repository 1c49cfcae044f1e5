// The utility's command pipe of the real agent: every command of the table
// with its reply and what follows it on the notice pipe, the options round
// trip with the announced check time, requests without a known root element,
// and a client that connects and says nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "foundation/RegistryUtils.h"
#include "platform/NamedPipe.h"
#include "platform/Registry.h"
#include "shared_messages/AgentOptions.h"
#include "shared_messages/AgentRequests.h"
#include "shared_messages/Notifications.h"
#include "shared_messages/PipeNames.h"
#include "shared_messages/testing/CheckTimeNotice.h"
#include "shared_messages/testing/SampleSession.h"
#include "tests/e2e/PipeClients.h"
#include "tools/agent-harness/AgentHarness.h"

using namespace std::chrono_literals;
using namespace Zuv::Service;
using kelm::harness::AgentHarness;
using kelm::harness::CommandResult;
using kelm::harness::HarnessSettings;
using platform::PipeCall;
using Zuv::Service::testing::AnnouncesCheckTime;
using Zuv::Service::testing::UnixSecondsNow;

namespace {

// Device restarts, erase pauses and the wait for a device's log after an
// update shortened to what the simulator needs.
constexpr char kDeviceTiming[] =
    "settle=200,retry=50,erase=100,logpoll=50,logquiet=100,loglimit=2000";

HarnessSettings Settings(const std::string& extraTiming = {}) {
    HarnessSettings settings;
    settings.sandboxPrefix = "kelm-e2e-commands";
    settings.agentTiming = kDeviceTiming;
    if (!extraTiming.empty()) settings.agentTiming += "," + extraTiming;
    settings.commandDeadline = 30000ms;
    return settings;
}

std::string SessionRequest(const std::string& uin) {
    return Zuv::Service::testing::SampleSession(std::wstring(uin.begin(), uin.end())).ToXml(true);
}

std::string TaskEnd(int id, const std::string& task) {
    return "<taskprocess id=\"" + std::to_string(id) + "\" taskname=\"" + task + "\" phase=\"end\"";
}

// Each command in turn, with the device on COM5 read and checked: the exact
// reply, then the notification that tells its work has run (none for the
// commands that queue nothing).
TEST(AgentCommands, EveryCommandIsAnsweredAndItsWorkFollows) {
    AgentHarness agent(Settings());
    ASSERT_TRUE(agent.Ready()) << agent.Error();
    auto& device = agent.AddDevice(42);
    device.Device().AddScan({1, 2, 3});
    // A newer "main" than the device holds.
    agent.Server().Offer(
        device.Uin(), {{kelm::harness::FirmwareObject("main", 2, 2, FirmwareLikeData(512)), 11}});
    device.Plug("COM5");
    ASSERT_TRUE(agent.StartAgent()) << agent.Error();
    ASSERT_GE(agent.WaitForNotice({"<hasfwupdate id=\"5\" phase=\"end\""}), 0);

    const std::filesystem::path blackList = agent.Folder() / "black & list.blist";
    std::ofstream(blackList, std::ios::binary) << "serials";

    client_device_info row;  // identified, an update offered
    row.id = 5;
    row.connect = 2;
    row.updates = 0;
    row.type = L"NVX";
    const std::string uin = device.Uin();
    row.name = std::wstring(uin.begin(), uin.end());
    CAgentOptions options;  // what the harness wrote before the start

    struct Case {
        std::string request;
        std::string reply;
        std::vector<std::string> follows;  // empty: nothing is queued
    };
    const std::vector<Case> cases = {
        {kGetAllDevInfoRequest, "<result>" + BuildDeviceInfoNotice(row) + "</result>", {}},
        {kGetOptionsRequest, options.ToXml(), {}},
        {kCheckUpdateRequest, "<ok/>", {"<hasfwupdate id=\"5\" phase=\"end\""}},
        {SessionRequest(uin), "<ok/>", {"<get_scan_from_device ", "number=\"1\"", "result=\"1\""}},
        {kStopLoadScanDataRequest, "<ok/>", {}},
        // The device queue runs one task at a time: once this one has run, the
        // scan load has let its session go and the upload below finds it.
        {BuildSetDeviceDateTimeRequest(5),
         "<ok/>",
         {BuildInfoMessageNotice(L"Дата/Время успешно установлены")}},
        {BuildLogCtlRequest(5, true),
         "<ok/>",
         {BuildInfoMessageNotice(L"Режим логирования изменён")}},
        {BuildLogCtlRequest(5, false),
         "<ok/>",
         {BuildInfoMessageNotice(L"Режим логирования изменён")}},
        {BuildBlacklistRequest(5, blackList.wstring()),
         "<ok/>",
         {BuildInfoMessageNotice(L"Черный список загружен на устройство")}},
        {kSendScanDataRequest,
         "<ok/>",
         {"<upload_scan_to_server ", "number=\"1\"", "result=\"1\""}},
        {BuildPrepareOfflineUpdateRequest(L"NVX-001-00000077"), "<ok/>", {"<offline_update "}},
        {BuildAddOtherDeviceRequest("M-1", "Other Vendor", "SN42"),
         "<ok/>",
         {"<add_other_device result=\"true\""}},
        {kUpdateAllRequest, "<ok/>", {TaskEnd(5, "updatefw"), "msgtype=\"0\""}},
        // A forced update writes whatever the device holds.
        {BuildForceUpdateFwRequest(5), "<ok/>", {TaskEnd(5, "updatefw"), "msgtype=\"0\""}},
        // Updated, the device needs nothing more until a check says otherwise.
        {BuildUpdateFwRequest(5),
         "<ok/>",
         {BuildErrorMessageNotice(L"Для устройства нет обновлений")}},
        // No device has number 0: accepted, and the user is told.
        {"<updatefw/>",
         "<ok/>",
         {BuildErrorMessageNotice(L"Не удалось запустить процесс обновления прошивки")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const size_t from = agent.Received().size();
        const CommandResult result = agent.Command(c.request);
        EXPECT_EQ(result.call, PipeCall::Reply);
        EXPECT_EQ(result.reply, c.reply);
        if (!c.follows.empty()) {
            EXPECT_GE(agent.WaitForNotice(c.follows, from), 0);
        }
    }

    // What reached the device and the server.
    EXPECT_TRUE(device.Device().ClockSet());
    const auto shell = device.Device().ShellTexts();
    ASSERT_GE(shell.size(), 2u);
    EXPECT_EQ(shell[0], "swdbgout usb");
    EXPECT_EQ(shell[1], "swdbgout uart");
    const auto list = device.Device().ObjectNamed("BLACKLIST_DEFAULT");
    ASSERT_TRUE(list);
    EXPECT_EQ(std::string(list->plain.begin(), list->plain.end()), "serials");
    EXPECT_EQ(agent.Server().Accepted("postscandata.aspx").size(), 1u);
    EXPECT_EQ(device.ObjectVersion("main"), 2u);

    // The last command of the table ends the agent.
    const CommandResult quit = agent.Command(kQuitRequest);
    EXPECT_TRUE(quit.Replied("<ok/>"));
    EXPECT_EQ(agent.WaitForAgentExit(60s), 0);
}

// New options are answered "<ok/>" unless they enable the daily check or move
// it, which is answered with the last and the next check time; either way
// they are stored, read back by "getoptions" and kept in the registry.
TEST(AgentCommands, NewOptionsAreStoredAndAMovedDailyCheckIsAnnounced) {
    AgentHarness agent(Settings());
    ASSERT_TRUE(agent.Ready()) << agent.Error();
    ASSERT_TRUE(ZR480::Utilities::RegWriteStringW(kAgentRegistryKey,
                                                  L"LastCheckFirmwareUpdatesTime", L"1700000000",
                                                  platform::Hive::CurrentUser));
    {
        // The daily check on at start-up: the agent announces it once, as it
        // starts, and the commands below come after that.
        CAgentOptions stored;
        agent_options options = stored.Get();
        options.check_firmware_updates_enabled = true;
        options.check_firmware_updates_time = {5, 0};
        stored.Set(options);
    }
    ASSERT_TRUE(agent.StartAgent()) << agent.Error();
    ASSERT_EQ(agent.WaitForNotice({"<check_update_time last=\"1700000000\""}), 0);

    const std::string server = "server_name=\"" + agent.Server().Address() + "\" ";
    struct Case {
        const char* what;
        std::string request;
        bool announcesCheck;
    };
    const std::vector<Case> cases = {
        {"server only", "<app_options server_name=\"other.example:81\" />", false},
        {"check enabled",
         "<app_options " + server +
             "autoupdate=\"1\" check_firmware_updates_time=\"04:30\" "
             "check_firmware_updates_enabled=\"1\" />",
         true},
        {"nothing changed",
         "<app_options " + server +
             "autoupdate=\"1\" check_firmware_updates_time=\"04:30\" "
             "check_firmware_updates_enabled=\"1\" />",
         false},
        {"check disabled",
         "<app_options " + server +
             "autoupdate=\"0\" check_firmware_updates_time=\"22:00\" "
             "check_firmware_updates_enabled=\"0\" />",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const agent_options expected = agent_options::FromXml(c.request);
        const std::int64_t before = UnixSecondsNow();
        const CommandResult result = agent.Command(c.request);
        const std::int64_t after = UnixSecondsNow();
        ASSERT_EQ(result.call, PipeCall::Reply);
        if (c.announcesCheck) {
            EXPECT_TRUE(AnnouncesCheckTime(result.reply, 1700000000,
                                           expected.check_firmware_updates_time, before, after))
                << result.reply;
        } else {
            EXPECT_EQ(result.reply, "<ok/>");
        }
        EXPECT_TRUE(agent.Command(kGetOptionsRequest).Replied(expected.ToXml()));
        EXPECT_EQ(CAgentOptions().Get(), expected) << "kept in the registry";
    }
    EXPECT_EQ(agent.Received().size(), 1u) << "options are answered, not notified";
}

// Options the settings store could not take are answered "<error/>" and not
// held; the same request, once the store takes it again, is stored, answered
// "<ok/>" and still there after a restart.
TEST(AgentCommands, OptionsThatCouldNotBeStoredAreStoredWhenAskedAgain) {
    AgentHarness agent(Settings());
    ASSERT_TRUE(agent.StartAgent()) << agent.Error();
    const std::string kept = agent.Command(kGetOptionsRequest).reply;
    const std::string request = "<app_options server_name=\"other.example:81\" />";
    const std::filesystem::path hive = platform::Registry::Directory() / "HKCU.reg";
    std::filesystem::rename(hive, hive.string() + ".saved");
    std::filesystem::create_directory(hive);  // no file can be written there
    EXPECT_TRUE(agent.Command(request).Replied("<error/>"));
    EXPECT_TRUE(agent.Command(kGetOptionsRequest).Replied(kept));

    std::filesystem::remove(hive);
    std::filesystem::rename(hive.string() + ".saved", hive);
    EXPECT_TRUE(agent.Command(request).Replied("<ok/>"));
    const std::string stored = agent_options::FromXml(request).ToXml();
    EXPECT_TRUE(agent.Command(kGetOptionsRequest).Replied(stored));
    ASSERT_EQ(agent.StopAgent(), 0);
    ASSERT_TRUE(agent.StartAgent()) << agent.Error();
    EXPECT_TRUE(agent.Command(kGetOptionsRequest).Replied(stored));
}

TEST(AgentCommands, RequestsWithoutAKnownRootElement) {
    AgentHarness agent(Settings());
    ASSERT_TRUE(agent.StartAgent()) << agent.Error();
    struct Case {
        std::string request;
        PipeCall call;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"<UpdateFw id=\"5\"/>", PipeCall::Reply, "<error/>"},
        {"<GetAllDevInfo/>", PipeCall::Reply, "<error/>"},
        {"<Quit/>", PipeCall::Reply, "<error/>"},
        {"<nosuchcommand/>", PipeCall::Reply, "<error/>"},
        {"quit", PipeCall::NoReply, ""},
        {"plain text without markup", PipeCall::NoReply, ""},
        {"", PipeCall::NoReply, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const CommandResult result = agent.Command(c.request);
        EXPECT_EQ(result.call, c.call);
        EXPECT_EQ(result.reply, c.reply);
    }
    EXPECT_TRUE(agent.AgentRunning()) << "a quit of another case ended the agent";
    EXPECT_TRUE(agent.Received().empty());
}

// The silent client stays connected all along: only the agent's client
// time-out lets the next client in.
TEST(AgentCommands, ASilentClientDelaysTheNextOnlyUntilTheClientTimeout) {
    AgentHarness agent(Settings("client=300,accept=50"));
    ASSERT_TRUE(agent.StartAgent()) << agent.Error();

    const platform::UniqueFd silent = e2e::ConnectSilently(kUtilityCommandPipeName);
    ASSERT_GE(silent.get(), 0);

    EXPECT_TRUE(agent.Command(kGetAllDevInfoRequest).Replied("<result></result>"));
    EXPECT_TRUE(agent.Command(kGetAllDevInfoRequest).Replied("<result></result>"));
}

}  // namespace
