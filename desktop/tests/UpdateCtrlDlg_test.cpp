// The main window offscreen against the fake agent: the device list at start,
// notifications applied on the UI thread in the order they came, a silent
// agent that cannot freeze the window, the listener's failure reported
// from the UI thread, and the agent started after the listener and again
// whenever it is found gone.
#include "desktop/UpdateCtrlDlg.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>
#include <QTimer>
#include <optional>

#include "desktop/DevicesListCtrl.h"
#include "desktop/tests/QtTestSupport.h"
#include "platform/NamedPipe.h"
#include "platform/testing/TestSandbox.h"
#include "shared_messages/Notifications.h"
#include "tools/fake-agent/FakeAgent.h"

namespace {

using namespace NvxUpdate;
using kelm::tools::FakeAgent;
using platform::testing::TestSandbox;
using Zuv::Service::client_device_info;
using namespace std::chrono_literals;

client_device_info Device(int id, int connect, int updates, std::wstring name) {
    client_device_info info;
    info.id = id;
    info.connect = connect;
    info.updates = updates;
    info.type = L"V615K1";
    info.name = std::move(name);
    return info;
}

AgentLinkSettings ShortDeadline() {
    AgentLinkSettings settings;
    settings.deadline = std::chrono::milliseconds(300);
    return settings;
}

class MainDialogTest : public ::testing::Test, protected test_support::WithApplication {
protected:
    MainDialogTest() { test_support::TestApplication(); }

    std::vector<int> Ids(CUpdateCtrlDlg& dialog) {
        std::vector<int> ids;
        device_row row;
        for (int i = 0; dialog.DeviceList().GetRowAt(i, row); ++i) ids.push_back(row.id);
        return ids;
    }

    TestSandbox sandbox{"maindlg", TestSandbox::UserFolders::Inside};
    FakeAgent agent;
    test_support::RecordingPrompts prompts;
};

TEST_F(MainDialogTest, StartsWithTheAgentsDeviceList) {
    agent.Script("getalldevinfo",
                 FakeAgent::Answer::Reply(
                     "<result>" + BuildDeviceInfoNotice(Device(5, 2, 0, L"NVX-001-00000005")) +
                     BuildDeviceInfoNotice(Device(0, 2, 0, L"zero")) +
                     BuildDeviceInfoNotice(Device(3, 1, 2, L"COM3")) + "</result>"));
    const CAgentLink link(ShortDeadline());
    CUpdateCtrlDlg dialog(link, prompts, false);
    dialog.Initialize();
    EXPECT_EQ(Ids(dialog), (std::vector<int>{5, 3}));
    device_row row;
    ASSERT_TRUE(dialog.DeviceList().GetRowById(5, row));
    EXPECT_EQ(row.name, L"NVX-001-00000005");
    EXPECT_TRUE(dialog.DeviceList().HasUpdates());
    EXPECT_EQ(agent.Requests(), std::vector<std::string>{"<getalldevinfo/>"});
}

// Thirty devices arrive, are identified, and every second one goes again, all
// read before the UI thread looks: the outcome holds only in arrival order.
TEST_F(MainDialogTest, ABurstOfNotificationsIsAppliedInOrder) {
    const CAgentLink link(ShortDeadline());
    CUpdateCtrlDlg dialog(link, prompts, false);
    dialog.Initialize();
    std::vector<int> expected;
    for (int id = 10; id < 40; ++id) {
        ASSERT_TRUE(FakeAgent::Notify(Zuv::Service::BuildDevArrivalNotice(id, L"COM")));
        ASSERT_TRUE(FakeAgent::Notify(BuildDeviceInfoNotice(
            Device(id, 2, id % 3 == 0 ? 0 : 2, L"NVX-" + std::to_wstring(id)))));
        if (id % 2 == 0) {
            ASSERT_TRUE(FakeAgent::Notify(Zuv::Service::BuildDevRemoveNotice(id)));
        } else {
            expected.push_back(id);
        }
    }
    ASSERT_TRUE(test_support::WaitUntil([&] { return Ids(dialog) == expected; }));
    for (int id : expected) {
        device_row row;
        ASSERT_TRUE(dialog.DeviceList().GetRowById(id, row));
        EXPECT_EQ(row.name, L"NVX-" + std::to_wstring(id));
        EXPECT_EQ(row.connect_state, 2);
    }
    EXPECT_TRUE(prompts.shown.empty());
}

TEST_F(MainDialogTest, ANotificationOverFourKilobytesArrivesWhole) {
    const CAgentLink link(ShortDeadline());
    CUpdateCtrlDlg dialog(link, prompts, false);
    dialog.Initialize();
    const std::wstring name(6000, L'Ж');
    ASSERT_TRUE(FakeAgent::Notify(BuildDeviceInfoNotice(Device(4, 2, 2, name))));
    device_row row;
    ASSERT_TRUE(test_support::WaitUntil([&] { return dialog.DeviceList().GetRowById(4, row); }));
    EXPECT_EQ(row.name, name);
}

TEST_F(MainDialogTest, ASilentAgentCannotFreezeTheWindow) {
    agent.Script("getalldevinfo", FakeAgent::Answer::Hang());
    const CAgentLink link(ShortDeadline());
    CUpdateCtrlDlg dialog(link, prompts, false);
    dialog.Initialize();  // returns after the link's deadline with an empty list
    EXPECT_EQ(dialog.DeviceList().rowCount(), 0);
    ASSERT_TRUE(FakeAgent::Notify(Zuv::Service::BuildDevArrivalNotice(6, L"COM6")));
    EXPECT_TRUE(test_support::WaitUntil([&] { return dialog.DeviceList().rowCount() == 1; }));
}

TEST_F(MainDialogTest, AListenerWithoutItsPipeTellsTheUserFromTheUiThread) {
    platform::PipeServer taken;
    ASSERT_TRUE(taken.Create("ws-kelm-nvx02"));
    const CAgentLink link(ShortDeadline());
    CUpdateCtrlDlg dialog(link, prompts, false);
    dialog.Initialize();
    ASSERT_TRUE(test_support::WaitUntil([&] { return !prompts.shown.empty(); }));
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].text, "Не удалось создать канал с ЖМТК");
    EXPECT_EQ(prompts.shown[0].buttons, QMessageBox::Ok);
    EXPECT_TRUE(prompts.shown[0].onUiThread);
}

// The agent sends what it finds as soon as it runs, and drops what nobody
// takes: it is started only once the window takes its notifications, and
// asked for its devices after that.
TEST_F(MainDialogTest, TheAgentIsStartedOnlyOnceItsNotificationsAreTaken) {
    agent.Script("getalldevinfo",
                 FakeAgent::Answer::Reply(
                     "<result>" + BuildDeviceInfoNotice(Device(5, 2, 1, L"NVX-5")) + "</result>"));
    DialogSettings settings;
    bool taken = false;
    settings.startAgent = [&] {
        EXPECT_TRUE(agent.Requests().empty());
        taken = FakeAgent::Notify(
                    Zuv::Service::BuildHasFwUpdateEndNotice(5, {0, 0, L"", true, "RUB", {}}), 5s) &&
                FakeAgent::Notify(Zuv::Service::BuildCheckUpdateTimeNotice(0, 1700086400), 5s);
        return true;
    };
    const CAgentLink link(ShortDeadline());
    CUpdateCtrlDlg dialog(link, prompts, false, nullptr, settings);
    dialog.Initialize();
    EXPECT_TRUE(taken);
    test_support::DrainEvents();
    device_row row;
    ASSERT_TRUE(dialog.DeviceList().GetRowById(5, row));
    EXPECT_EQ(row.update_state, 0);
    EXPECT_TRUE(row.allow_scanning);
    EXPECT_EQ(dialog.findChild<QLabel*>("1016")->text(), FormatCheckTime(1700086400));
    EXPECT_EQ(agent.Requests(), std::vector<std::string>{"<getalldevinfo/>"});
}

class AgentKeepingTest : public ::testing::Test, protected test_support::WithApplication {
protected:
    AgentKeepingTest() {
        settings.keeper = {20ms, 5};
        settings.startAgent = [this] {
            ++starts;
            if (starts == comesUpAt) BringAgentBack();
            return true;
        };
    }

    void BringAgentBack() {
        agent.emplace();
        agent->Script(
            "getalldevinfo",
            FakeAgent::Answer::Reply("<result>" + BuildDeviceInfoNotice(Device(4, 2, 0, L"NVX-4")) +
                                     "</result>"));
    }

    QString Status(CUpdateCtrlDlg& dialog) { return dialog.StatusText(); }

    // Opens the window on the agent's one device and shows a task of that
    // device under way.
    void ShowTaskUnderWay(CUpdateCtrlDlg& dialog, const char* task) {
        dialog.Initialize();
        ASSERT_EQ(dialog.DeviceList().rowCount(), 1);
        ASSERT_TRUE(FakeAgent::Notify(
            Zuv::Service::BuildTaskProcessNotice(4, task, "begin", 1, L"", {}, 0)));
        ASSERT_TRUE(test_support::WaitUntil([&] { return dialog.IsBusy(); }));
    }

    TestSandbox sandbox{"keeper", TestSandbox::UserFolders::Inside};
    std::optional<FakeAgent> agent;
    test_support::RecordingPrompts prompts;
    DialogSettings settings;
    const CAgentLink link{ShortDeadline()};
    int starts = 0;
    int comesUpAt = 0;
};

// An agent of an earlier run still finishing its work holds the agent's
// lock, so the one started ends at once: the window starts it again until
// one answers, and then no more.
TEST_F(AgentKeepingTest, AnAgentThatDoesNotComeUpIsStartedAgain) {
    comesUpAt = 3;
    CUpdateCtrlDlg dialog(link, prompts, false, nullptr, settings);
    dialog.Initialize();
    EXPECT_EQ(starts, 1);
    ASSERT_TRUE(test_support::WaitUntil([&] { return dialog.DeviceList().rowCount() == 1; }));
    EXPECT_EQ(starts, 3);
    QTest::qWait(100);
    EXPECT_EQ(starts, 3);
    EXPECT_EQ(dialog.StatusIcon(), kStatusWarning);  // the device's update is available
    EXPECT_TRUE(dialog.DeviceList().HasUpdates());
}

TEST_F(AgentKeepingTest, StartsAreBoundedAndACommandThatFindsNoAgentBeginsAnother) {
    CUpdateCtrlDlg dialog(link, prompts, false, nullptr, settings);
    dialog.Initialize();
    ASSERT_TRUE(test_support::WaitUntil([&] { return starts == 5; }));
    QTest::qWait(100);
    EXPECT_EQ(starts, 5);
    EXPECT_EQ(Status(dialog), "Ошибка. Системный сервис не доступен!");
    EXPECT_EQ(dialog.StatusIcon(), kStatusError);

    comesUpAt = 7;
    dialog.OnCheckUpdates();
    ASSERT_TRUE(test_support::WaitUntil([&] { return dialog.DeviceList().rowCount() == 1; }));
    EXPECT_EQ(starts, 7);
    EXPECT_EQ(agent->Requests().size(), 1u);  // only the device list, once it answered
}

// The agent stops while the window shows its devices mid-update: the first
// command that finds no agent says so, drops what is no longer known, and
// starts the agent again.
TEST_F(AgentKeepingTest, AnAgentFoundGoneIsSaidSoAndStartedAgain) {
    comesUpAt = 1;
    settings.keeper.retryInterval = 300ms;  // room to look between the starts
    CUpdateCtrlDlg dialog(link, prompts, false, nullptr, settings);
    ASSERT_NO_FATAL_FAILURE(ShowTaskUnderWay(dialog, "downloadfw"));

    agent.reset();
    comesUpAt = 3;
    dialog.OnUpdateAll();
    test_support::DrainEvents();
    EXPECT_EQ(dialog.DeviceList().rowCount(), 0);
    EXPECT_FALSE(dialog.IsBusy());
    EXPECT_FALSE(dialog.DeviceList().IsProgressVisible());
    EXPECT_EQ(Status(dialog), "Системный сервис не доступен. Выполняется его перезапуск...");
    EXPECT_EQ(dialog.StatusIcon(), kStatusError);

    ASSERT_TRUE(test_support::WaitUntil([&] { return dialog.DeviceList().rowCount() == 1; }));
    EXPECT_EQ(starts, 3);
    EXPECT_EQ(dialog.StatusIcon(), kStatusWarning);
    EXPECT_TRUE(prompts.shown.empty());
}

// The agent ends in the middle of a write, so no end notice comes, and no
// button that would send a command can be pressed meanwhile: the window
// finds it gone by itself instead of asking for the power to stay on for
// ever, and starts it again.
TEST_F(AgentKeepingTest, AnAgentThatEndsMidWriteIsFoundGoneWithoutACommand) {
    comesUpAt = 1;
    settings.keeper.retryInterval = 300ms;
    settings.agentWatchInterval = 20ms;
    CUpdateCtrlDlg dialog(link, prompts, false, nullptr, settings);
    ASSERT_NO_FATAL_FAILURE(ShowTaskUnderWay(dialog, "updatefw"));
    // An agent that stays keeps the write shown.
    const size_t asked = agent->Requests().size();
    QTest::qWait(100);
    EXPECT_TRUE(dialog.IsBusy());
    EXPECT_EQ(agent->Requests().size(), asked);  // the look sends it nothing

    agent.reset();
    comesUpAt = 3;
    ASSERT_TRUE(test_support::WaitUntil([&] { return !dialog.IsBusy(); }));
    EXPECT_FALSE(dialog.DeviceList().IsProgressVisible());
    EXPECT_EQ(Status(dialog), "Системный сервис не доступен. Выполняется его перезапуск...");
    EXPECT_EQ(dialog.StatusIcon(), kStatusError);
    ASSERT_TRUE(test_support::WaitUntil([&] { return dialog.DeviceList().rowCount() == 1; }));
    EXPECT_EQ(starts, 3);
}

// An agent that is there but does not answer (stopped, hung) is said to be
// so, never shown as one without devices, and asked again; once it is gone,
// the next one started shows the devices.
TEST_F(AgentKeepingTest, ASilentAgentIsSaidSoAndNeverTakenForNoDevices) {
    settings.keeper = {20ms, 3};
    agent.emplace();
    agent->Script("getalldevinfo", FakeAgent::Answer::Hang());
    CUpdateCtrlDlg dialog(link, prompts, false, nullptr, settings);
    dialog.Initialize();
    EXPECT_EQ(Status(dialog), "Системный сервис не отвечает. Выполняется повторное подключение...");
    EXPECT_EQ(dialog.StatusIcon(), kStatusError);
    ASSERT_TRUE(test_support::WaitUntil(
        [&] { return Status(dialog) == "Ошибка. Системный сервис не отвечает!"; }));
    EXPECT_EQ(starts, 3);
    EXPECT_EQ(dialog.StatusIcon(), kStatusError);
    EXPECT_EQ(dialog.DeviceList().rowCount(), 0);

    agent.reset();
    comesUpAt = 5;
    dialog.OnCheckUpdates();
    ASSERT_TRUE(test_support::WaitUntil([&] { return dialog.DeviceList().rowCount() == 1; }));
    EXPECT_EQ(dialog.StatusIcon(), kStatusWarning);
}

// A hung agent takes connections but never answers. The window waits on it
// at the round's first look only: while the agent is started and asked again,
// the window goes on with its events, and once the agent answers again its
// devices are shown.
TEST_F(AgentKeepingTest, AHungAgentIsAskedAgainWithoutFreezingTheWindow) {
    settings.keeper = {20ms, 1000};
    agent.emplace();
    agent->Script("getalldevinfo", FakeAgent::Answer::Hang());
    AgentLinkSettings longerDeadline;
    longerDeadline.deadline = 500ms;
    const CAgentLink hungLink(longerDeadline);
    CUpdateCtrlDlg dialog(hungLink, prompts, false, nullptr, settings);
    dialog.Initialize();
    const QString silent = "Системный сервис не отвечает. Выполняется повторное подключение...";
    EXPECT_EQ(Status(dialog), silent);

    int ticks = 0;
    QTimer ticker;
    ticker.setInterval(10ms);
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start();
    ASSERT_TRUE(test_support::WaitUntil([&] { return starts >= 2; }));
    const int ticksBefore = ticks;
    ASSERT_TRUE(test_support::WaitUntil([&] { return starts >= 4; }));
    // Two whole looks at the agent, each as long as the link's deadline: about
    // a hundred ticks. A window that waited on the looks would have had a few,
    // in the short intervals between them.
    EXPECT_GE(ticks - ticksBefore, 25);
    EXPECT_EQ(Status(dialog), silent);
    EXPECT_EQ(dialog.DeviceList().rowCount(), 0);

    agent->Script("getalldevinfo",
                  FakeAgent::Answer::Reply(
                      "<result>" + BuildDeviceInfoNotice(Device(4, 2, 0, L"NVX-4")) + "</result>"));
    agent->Resume();
    ASSERT_TRUE(test_support::WaitUntil([&] { return dialog.DeviceList().rowCount() == 1; }));
    EXPECT_NE(Status(dialog), silent);
    EXPECT_EQ(dialog.StatusIcon(), kStatusWarning);
}

// An agent that ends reports the reads and checks its end cut short as
// failures of its devices: once it is gone, they are not what the window
// shows, and an agent is started again without a button being pressed.
TEST_F(AgentKeepingTest, AnEndingAgentsLastNoticesDoNotStayAndAnotherIsStarted) {
    comesUpAt = 1;
    settings.agentWatchInterval = 20ms;
    CUpdateCtrlDlg dialog(link, prompts, false, nullptr, settings);
    dialog.Initialize();
    ASSERT_EQ(dialog.DeviceList().rowCount(), 1);
    client_device_info cut = Device(4, 0, 2, L"COM4");
    cut.msgtype = 2;
    cut.message = L"Ошибка чтения информации об устройстве";
    ASSERT_TRUE(FakeAgent::Notify(BuildDeviceInfoNotice(cut)));
    ASSERT_TRUE(FakeAgent::Notify(Zuv::Service::BuildHasFwUpdateEndNotice(
        4, {2, 2, L"Ошибка проверки обновления", false, "", {}})));
    agent.reset();
    comesUpAt = 3;
    ASSERT_TRUE(test_support::WaitUntil([&] { return starts == 3; }));
    ASSERT_TRUE(test_support::WaitUntil([&] {
        device_row row;
        return dialog.DeviceList().GetRowById(4, row) && row.connect_state == 2 &&
               row.name == L"NVX-4";
    }));
    EXPECT_EQ(dialog.DeviceList().rowCount(), 1);
    EXPECT_FALSE(dialog.DeviceList().HasFailedChecks());
    EXPECT_EQ(dialog.StatusIcon(), kStatusWarning);
}

// Exit tells the agent to quit: an agent gone then is no reason to start one.
TEST_F(AgentKeepingTest, NoAgentIsStartedOnTheWayOut) {
    comesUpAt = 1;
    CUpdateCtrlDlg dialog(link, prompts, false, nullptr, settings);
    dialog.Initialize();
    agent.reset();
    dialog.OnExit();
    QTest::qWait(100);
    EXPECT_EQ(starts, 1);
}

}  // namespace
