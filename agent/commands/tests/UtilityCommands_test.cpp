// The command pipe's replies over the real pipe, in front of a real service
// object: the answers that need no device, the error messages of commands for
// devices that are not there, the device list, the options and their daily
// check time, quit, and a client that connects and says nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "agent/commands/tests/CommandPipeTestSupport.h"
#include "lingbox/Lingbox.h"
#include "platform/Registry.h"
#include "platform/UniqueFd.h"
#include "platform/testing/SilentPipeClient.h"
#include "shared_messages/AgentRequests.h"
#include "shared_messages/Notifications.h"
#include "shared_messages/testing/CheckTimeNotice.h"
#include "update/server_client/FirmwareInfoSource.h"
#include "update/sqlite/CppSQLite3.h"

using namespace std::chrono_literals;
using namespace command_testing;
using service_testing::SimulatedDevice;
using namespace Zuv::Service;
using platform::PipeCall;
using Zuv::Service::testing::AnnouncesCheckTime;
using Zuv::Service::testing::UnixSecondsNow;

namespace {

// Each test runs against a real service with the command pipe in front of it, so a reply shows
// what a client of the agent would get. service_, pipe_, server_ and sandbox_ come from the base
// fixture.
class UtilityCommandsTest : public CommandPipeTest {
protected:
    // The base fixture is set up first, then the service, then the pipe, so that no request can
    // arrive before the service that answers it is running.
    void SetUp() override {
        CommandPipeTest::SetUp();
        StartService();
        StartPipe();
    }
};

// Two kinds of bad request are kept apart here. Text that gives no well-formed element, such as a
// lone comment, an unfinished tag or a byte that is not UTF-8, gets no reply at all, while a
// well-formed element with an unknown name gets an error reply. Names are matched by case, so
// "GETOPTIONS" is as unknown as "nosuchcommand". Extra content, such as an XML declaration or a
// child element, does not change the answer.
TEST_F(UtilityCommandsTest, RepliesThatNeedNoDevice) {
    struct Case {
        std::string request;
        PipeCall call;
        std::string reply;
    };
    // Taken once before the loop, so the getoptions cases also show that no earlier request in the
    // table changed the options.
    const std::string options = service_->Options().ToXml();
    const std::vector<Case> cases = {
        {"", PipeCall::NoReply, ""},
        {"plain text without markup", PipeCall::NoReply, ""},
        {"<!-- a comment only -->", PipeCall::NoReply, ""},
        {"<updatefw id=\"3\"", PipeCall::NoReply, ""},
        {"<quit/>\xff", PipeCall::NoReply, ""},  // not UTF-8
        {"<UpdateFw id=\"3\"/>", PipeCall::Reply, "<error/>"},
        {"<GETOPTIONS/>", PipeCall::Reply, "<error/>"},
        {"<nosuchcommand/>", PipeCall::Reply, "<error/>"},
        {kGetAllDevInfoRequest, PipeCall::Reply, "<result></result>"},
        {kGetOptionsRequest, PipeCall::Reply, options},
        {"<?xml version=\"1.0\"?>\n<getoptions><child/></getoptions>", PipeCall::Reply, options},
        {kUpdateAllRequest, PipeCall::Reply, "<ok/>"},
        {kCheckUpdateRequest, PipeCall::Reply, "<ok/>"},
        {kStopLoadScanDataRequest, PipeCall::Reply, "<ok/>"},
        {"<SessionData><UIN>NVX-001-99999999</UIN></SessionData>", PipeCall::Reply, "<ok/>"},
    };
    for (const Case& c : cases) {
        const Answer answer = Call(c.request);
        EXPECT_EQ(answer.call, c.call) << c.request;
        // The NoReply cases carry an empty text, so this also checks that nothing was delivered
        // when no reply was made.
        EXPECT_EQ(answer.reply, c.reply) << c.request;
    }
    // Requests that name a device or carry session data must not create an entry in the device
    // list.
    EXPECT_TRUE(service_->Devices().empty());
}

TEST_F(UtilityCommandsTest, ARequestOverTheLimitIsRefusedUnreadAndTheNextIsServed) {
    // The attribute value alone is kRequestLimit characters long, so the markup around it takes
    // the whole request over the limit although it is well-formed.
    const std::string large =
        "<getoptions a=\"" + std::string(CUtilityCommands::kRequestLimit, 'x') + "\"/>";
    // Any outcome except a reply is accepted, since how the refusal shows at the client is not
    // what this test fixes.
    EXPECT_NE(Call(large).call, PipeCall::Reply);
    EXPECT_EQ(Call(kGetOptionsRequest).reply, service_->Options().ToXml());
}

// Each command is sent for a device that does not exist, and the failure is expected as an error
// notification in the selected language. The messages are looked up by their Russian source text,
// so the rows below must match the service's wording exactly or the test waits for a text that
// never comes.
TEST_F(UtilityCommandsTest, CommandsForAMissingDeviceAreAcceptedAndReportedTranslated) {
    // A language that translates the messages, so that the test sees the translation.
    const auto database = sandbox_->Path() / "lang.db";
    {
        // The inner block closes the database before the language is selected, so that all rows
        // are written and the file is free when the translator uses it.
        CppSQLite3DB db;
        db.Open(database.c_str());
        // The table carries the language code that is later passed to LANGUAGE_INFO, here TST.
        db.ExecDML("CREATE TABLE \"TST\" (source TEXT, destination TEXT)");
        const char* pairs[][2] = {
            {"Не удалось запустить процесс обновления прошивки", "Update not started"},
            {"Не удалось установить Дату/Время", "Clock not set"},
            {"Не удалось изменить режим логирования", "Logging not switched"},
            {"Не удалось обновить файл чёрного списка", "Black list not loaded"}};
        for (const auto& pair : pairs)
            db.ExecDML("INSERT INTO \"TST\" VALUES (?, ?)", CppSQLite3Values{pair[0], pair[1]});
    }
    // This object is shared by the whole process, so the language chosen here would stay in force
    // for later tests if it were not undone below.
    auto& lingbox = Localization::CLingbox::Instance();
    lingbox.SetTranslateOn(true);
    lingbox.SelectLanguage(Localization::LANGUAGE_INFO("TST", "Test", database.wstring().c_str()));

    const std::vector<std::pair<std::string, std::wstring>> cases = {
        {BuildUpdateFwRequest(7), L"Update not started"},
        {"<updatefw/>", L"Update not started"},  // no id looks for device 0
        {"<updatefw id=\"seven\"/>", L"Update not started"},
        {BuildForceUpdateFwRequest(7), L"Update not started"},
        {BuildSetDeviceDateTimeRequest(7), L"Clock not set"},
        {BuildLogCtlRequest(7, true), L"Logging not switched"},
        {BuildLogCtlRequest(7, false), L"Logging not switched"},
        {BuildBlacklistRequest(7, L"/tmp/list.blist"), L"Black list not loaded"},
    };
    for (const auto& [request, message] : cases) {
        // The notification has to arrive, in translation, for each request; a negative result
        // means it did not.
        EXPECT_GE(CallAndWait(request, {BuildErrorMessageNotice(message)}), 0) << request;
    }
    // Puts the shared translator back, so that later tests see untranslated messages again.
    lingbox.CleanUp();
    lingbox.SetTranslateOn(false);
    // Nothing was queued for a device that is not there.
    DrainServerQueue();
    // Both queues are emptied before the received texts are examined, so that work still waiting
    // there has had its chance to produce a notification.
    DrainDeviceQueue();
    // Searching backwards from position 0 can only match at the very start, so this is a "begins
    // with" test: error messages are allowed, other notifications are not.
    for (const std::string& text : Received()) EXPECT_EQ(text.rfind("<message ", 0), 0u) << text;
}

// Names are compared as text, not by number: "COM12" and "COM3" first differ at the fourth
// character, where "1" comes before "3". The devices are read in the opposite order, so a list in
// order of arrival would fail.
TEST_F(UtilityCommandsTest, TheDeviceListComesInPortNameOrder) {
    SimulatedDevice a(1), b(2);
    OfferUpdate(a);
    OfferNothingNew(b);
    a.Plug("COM3");
    b.Plug("COM12");
    ReadDevice(L"COM3");
    ReadDevice(L"COM12");

    // The id is the number of the port and the name ends in the simulated device's number. The
    // device with nothing new is expected with updates 2, the one that is offered an update with
    // 0.
    client_device_info first;  // "COM12" sorts before "COM3"
    first.id = 12;
    first.connect = 2;
    first.updates = 2;
    first.type = L"NVX";
    first.name = L"NVX-001-00000002";
    client_device_info second = first;
    second.id = 3;
    second.updates = 0;
    second.name = L"NVX-001-00000001";
    EXPECT_EQ(Call(kGetAllDevInfoRequest).reply, "<result>" + BuildDeviceInfoNotice(first) +
                                                     BuildDeviceInfoNotice(second) + "</result>");
}

// The cases build on each other: every request is compared with the options the one before it
// left, so their order matters. "nothing changed" repeats the request of "check enabled" and must
// therefore announce nothing. "check disabled" also moves the time to 22:00, which shows that a
// new time alone is not announced while the check is off.
TEST_F(UtilityCommandsTest, NewOptionsAreStoredAndAnsweredWithTheCheckTimeWhenItChanged) {
    // A fixed last check time, so that the announcement can be compared with a known value.
    service_->SetLastCheckTime(1700000000);
    const std::string address = server_->Address();
    struct Case {
        const char* what;
        std::string request;
        bool announcesCheck;
    };
    // From the second case on, the requests share this server and the autoupdate setting, so only
    // the check time and its switch vary.
    const std::string server = "server_name=\"" + address + "\" autoupdate=\"1\" ";
    const std::vector<Case> cases = {
        {"server only", "<app_options server_name=\"other.example:81\" />", false},
        {"check enabled",
         "<app_options " + server +
             "check_firmware_updates_time=\"04:30\" "
             "check_firmware_updates_enabled=\"1\" />",
         true},
        {"nothing changed",
         "<app_options " + server +
             "check_firmware_updates_time=\"04:30\" "
             "check_firmware_updates_enabled=\"1\" />",
         false},
        {"time changed",
         "<app_options " + server +
             "check_firmware_updates_time=\"23:05\" "
             "check_firmware_updates_enabled=\"1\" />",
         true},
        {"check disabled",
         "<app_options " + server +
             "check_firmware_updates_time=\"22:00\" "
             "check_firmware_updates_enabled=\"0\" />",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Parsing the request with the agent's own reader gives attributes that it leaves out, as
        // in the first case, the same defaults as in the service.
        const agent_options expected = agent_options::FromXml(c.request);
        // The announced time depends on the moment the service handles the request. Reading the
        // clock before and after the call brackets that moment, so a second that passes in between
        // does not fail the test.
        const std::int64_t before = UnixSecondsNow();
        const Answer answer = Call(c.request);
        const std::int64_t after = UnixSecondsNow();
        ASSERT_EQ(answer.call, PipeCall::Reply);
        EXPECT_EQ(service_->Options().Get(), expected);
        // A newly made options object has no part in the service's copy, so equal values show that
        // they were stored.
        EXPECT_EQ(CAgentOptions().Get(), expected) << "written to the registry";
        EXPECT_EQ(service_->InfoSource()->ServerAddress(), expected.server_name);
        if (!c.announcesCheck) {
            EXPECT_EQ(answer.reply, "<ok/>");
            continue;
        }
        EXPECT_TRUE(AnnouncesCheckTime(answer.reply, 1700000000,
                                       expected.check_firmware_updates_time, before, after))
            << answer.reply;
    }
    // Checked after the whole table, so it covers the cases that announce a check time as well.
    EXPECT_TRUE(Received().empty()) << "options are answered, not notified";
}

// Options that cannot be stored are not answered as if they were.
TEST_F(UtilityCommandsTest, OptionsThatCannotBeWrittenAreAnsweredWithAnError) {
    // The file behind the registry's current-user branch, inside the directory the registry uses
    // for its files.
    const std::filesystem::path hive = platform::Registry::Directory() / "HKCU.reg";
    std::filesystem::rename(hive, hive.string() + ".saved");
    // A directory under the file's name makes writing fail, whatever rights the test runs with.
    std::filesystem::create_directory(hive);  // no file can be written there
    const std::wstring server = service_->Options().GetServerName();
    EXPECT_EQ(Call("<app_options server_name=\"other.example\" />").reply, "<error/>");
    // The store has to come first: if the service took the new server before the write failed, it
    // would run with a setting that is lost at the next start.
    EXPECT_EQ(service_->Options().GetServerName(), server);
    EXPECT_EQ(service_->InfoSource()->ServerAddress(), server) << "the server in use stays";
    std::filesystem::remove(hive);
    std::filesystem::rename(hive.string() + ".saved", hive);
    // The same request again, now that it can be stored.
    EXPECT_EQ(Call("<app_options server_name=\"other.example\" />").reply, "<ok/>");
    EXPECT_EQ(CAgentOptions().GetServerName(), L"other.example");
    EXPECT_EQ(service_->InfoSource()->ServerAddress(), L"other.example");
}

TEST_F(UtilityCommandsTest, QuitIsAnsweredAndCallsTheProgramsQuit) {
    const Answer answer = Call(kQuitRequest);
    EXPECT_EQ(answer.call, PipeCall::Reply);
    EXPECT_EQ(answer.reply, "<ok/>");
    // The test's quit function only records the call, which is why the pipe can still be asked
    // below.
    EXPECT_TRUE(quitCalled_.IsSet());
    // The pipe goes on until the program stops it.
    EXPECT_EQ(Call(kGetAllDevInfoRequest).reply, "<result></result>");
}

// Local clients that connect and stay silent hold nobody else: with the
// ordinary 5 s client limit, the next client is still answered at once.
TEST_F(UtilityCommandsTest, SilentClientsDoNotDelayAnother) {
    // The descriptors are held until the test ends. If they were closed earlier, the clients would
    // be gone and would no longer occupy the pipe.
    std::vector<platform::UniqueFd> silent;
    for (int i = 0; i < 3; ++i) {
        silent.push_back(platform::testing::ConnectSilently(kUtilityCommandPipeName));
        ASSERT_GE(silent.back().get(), 0);
    }
    std::string reply;
    // The 1000 ms limit lies well below the 5 s one, so a server that waited out even one silent
    // client before serving the next would fail here.
    EXPECT_EQ(
        platform::CallPipe(kUtilityCommandPipeName, kGetAllDevInfoRequest, reply, 1 << 20, 1000ms),
        PipeCall::Reply);
    EXPECT_EQ(reply, "<result></result>");
}

// After Stop the client finds no server at all, rather than one that does not answer. The same
// object can then be started again and answers with the same options.
TEST_F(UtilityCommandsTest, StoppingThePipeRemovesItAndAStartServesItAgain) {
    pipe_->Stop();
    EXPECT_EQ(Call(kGetOptionsRequest).call, PipeCall::NoServer);
    pipe_->Start();
    EXPECT_EQ(Call(kGetOptionsRequest).reply, service_->Options().ToXml());
}

}  // namespace
