// The main window against the fake agent: scripted notifications drive the
// progress bar, the busy state and the buttons; the tray's Exit alone tells
// the agent to quit; the context menu and the black-list command.
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "desktop/DevicesListCtrl.h"
#include "desktop/UpdateCtrlDlg.h"
#include "desktop/UtilityProfile.h"
#include "desktop/tests/QtTestSupport.h"
#include "platform/Registry.h"
#include "platform/testing/TestSandbox.h"
#include "shared_messages/AgentRequests.h"
#include "shared_messages/Notifications.h"
#include "tools/fake-agent/FakeAgent.h"

namespace {

using namespace NvxUpdate;
using namespace Zuv::Service;
using kelm::tools::FakeAgent;
using platform::testing::TestSandbox;

// Builds the device record the notices carry. The tests read updates as a state, not a count: 0
// means an update is available and 2 that there is nothing to update. The id is appended to the
// name without padding, so 4 gives NVX-001-00000004 and 105 gives a name two characters longer.
client_device_info Device(int id, int connect, int updates, std::wstring type = L"V615K1") {
    client_device_info info;
    info.id = id;
    info.connect = connect;
    info.updates = updates;
    info.type = std::move(type);
    info.name = L"NVX-001-0000000" + std::to_wstring(id);
    return info;
}

// A progress notice for device 4, the one the fixture delivers. Progress is a fraction of the
// task's own work, not a bar position; message text and error stay empty, so tests that need those
// call the builder directly.
std::string Task(const char* task, const char* phase, double progress, int msgtype = 0) {
    return BuildTaskProcessNotice(4, task, phase, msgtype, L"", {}, progress);
}

// Each test starts with a fresh agent, link and initialized dialog, and with device 4 in row 0
// with an update available. Tests that count rows or expect a button to be enabled rely on that
// first device.
class MainNoticesTest : public ::testing::Test, protected test_support::WithApplication {
protected:
    // The application base is constructed before the members, which Qt requires before any widget
    // exists. The last constructor argument is the flag that shows button 1097; it is off here and
    // covered by MainDialogStart.
    MainNoticesTest() : link(Settings()), dialog(link, prompts, false) {
        dialog.Initialize();
        Deliver(BuildDeviceInfoNotice(Device(4, 2, 0)));
    }

    static AgentLinkSettings Settings() {
        AgentLinkSettings settings;
        // Only the deadline is set; the other link settings keep their defaults.
        settings.deadline = std::chrono::milliseconds(2000);
        return settings;
    }

    // The listener has queued a notice to the UI thread before the agent's
    // call ends, so running the posted events afterwards applies it.
    void Deliver(const std::string& notice) {
        // A failed assertion returns from Deliver alone: it is recorded and the events are not
        // drained, but the calling test goes on with its next line.
        ASSERT_TRUE(FakeAgent::Notify(notice));
        test_support::DrainEvents();
    }

    // Finds a control by its object name, which is its numeric id written as text. Name the type
    // where a label's or button's own methods are needed. findChild gives null for an unknown id
    // or a wrong type, and the helpers below use the result unchecked.
    template <typename T = QWidget>
    T* Control(const char* id) {
        return dialog.findChild<T*>(id);
    }

    // Takes a row index, not a device id. Rows stand in the order the devices were delivered, so
    // device 4 is row 0 and the next one row 1.
    void Select(int row) { dialog.DeviceList().selectRow(row); }

    // Gives the bar's value, or -1 when it is hidden or absent. Zero can't stand for that, because
    // it is a real position at the start of a download.
    int Bar() {
        QProgressBar* bar = dialog.DeviceList().ProgressBar();
        return dialog.DeviceList().IsProgressVisible() && bar ? bar->value() : -1;
    }

    bool Enabled(const char* id) { return Control(id)->isEnabled(); }
    // isVisibleTo asks whether the control would show if the dialog did, so the answer doesn't
    // depend on the window itself being open.
    bool Shown(const char* id) { return Control(id)->isVisibleTo(&dialog); }

    // The order of these members matters. They are built from top to bottom and destroyed in
    // reverse, so the sandbox and agent are there before the link and dialog, and the dialog goes
    // before the link and prompts it was given.
    TestSandbox sandbox{"mainnotices", TestSandbox::UserFolders::Inside};
    FakeAgent agent;
    test_support::RecordingPrompts prompts;
    CAgentLink link;
    CUpdateCtrlDlg dialog;
};

// Download progress maps to 0..50 and writing to 50..100: a download at 0.5 stands at 25, a write
// at 0.5 at 50 + 25 = 75. Values that fall outside the bar leave it where it was.
TEST_F(MainNoticesTest, DownloadAndWriteFillTheTwoHalvesOfTheBar) {
    Deliver(Task("downloadfw", "begin", 0));
    EXPECT_TRUE(dialog.IsBusy());
    EXPECT_EQ(Bar(), 0);
    EXPECT_FALSE(Enabled("1001"));
    EXPECT_FALSE(Enabled("1002"));
    EXPECT_FALSE(Shown("1017"));

    Deliver(Task("downloadfw", "inprogress", 0.5));
    EXPECT_EQ(Bar(), 25);
    Deliver(Task("downloadfw", "inprogress", 3));  // 150: no bar position
    EXPECT_EQ(Bar(), 25);
    // Would be position -25, so the bar keeps 25.
    Deliver(Task("downloadfw", "inprogress", -0.5));
    EXPECT_EQ(Bar(), 25);
    Deliver(Task("downloadfw", "end", 1));
    EXPECT_FALSE(dialog.IsBusy());
    // The end of the download frees the buttons but leaves the bar visible at its middle, where
    // the write takes over.
    EXPECT_EQ(Bar(), 50);
    EXPECT_TRUE(Shown("1017"));
    EXPECT_TRUE(Enabled("1001"));

    Deliver(Task("updatefw", "begin", 0));
    EXPECT_TRUE(dialog.IsBusy());
    EXPECT_EQ(Bar(), 50);
    Deliver(Task("updatefw", "inprogress", 0.5));
    EXPECT_EQ(Bar(), 75);
    // 50 + 60 = 110 lies past the end of the bar, so 75 stays.
    Deliver(Task("updatefw", "inprogress", 1.2));
    EXPECT_EQ(Bar(), 75);
    // The fraction is valid and would give 95; the unknown phase alone makes the notice change
    // nothing.
    Deliver(Task("updatefw", "phase-unknown", 0.9));
    EXPECT_EQ(Bar(), 75);
    Deliver(BuildTaskProcessNotice(4, "updatefw", "end", 0, L"Прошивка обновлена", {}, 1));
    EXPECT_FALSE(dialog.IsBusy());
    EXPECT_EQ(Bar(), -1);
    device_row row;
    ASSERT_TRUE(dialog.DeviceList().GetRowById(4, row));
    // The finished write marks the row as having nothing to update. It is the only row, so 1001
    // has no device left to work on and is disabled.
    EXPECT_EQ(row.update_state, 2);
    EXPECT_FALSE(Enabled("1001"));
    EXPECT_EQ(dialog.StatusText(), "Прошивка обновлена");
    EXPECT_EQ(dialog.StatusIcon(), kStatusInformation);
}

// The error arrives in an "inprogress" notice and no "end" follows: the message type alone must
// end the busy state, hide the bar and bring the buttons back.
TEST_F(MainNoticesTest, AnErrorMessageEndsTheBusyState) {
    Deliver(Task("downloadfw", "begin", 0));
    Deliver(Task("downloadfw", "end", 1));
    Deliver(Task("updatefw", "begin", 0));
    ASSERT_TRUE(dialog.IsBusy());
    Deliver(BuildTaskProcessNotice(4, "updatefw", "inprogress", kMsgError, L"Нет связи",
                                   error_info(5, 1, L"Устройство не отвечает"), 0.3));
    EXPECT_FALSE(dialog.IsBusy());
    // Progress 0.3 would put the bar at 65, but the error hides it.
    EXPECT_EQ(Bar(), -1);
    EXPECT_TRUE(Shown("1017"));
    EXPECT_TRUE(Enabled("1001"));
    EXPECT_EQ(dialog.StatusText(), "Нет связи");
    EXPECT_EQ(dialog.StatusIcon(), kStatusError);
    EXPECT_TRUE(Shown("1022"));  // the error part came with it
    EXPECT_EQ(dialog.ErrorReport().error_id, 5);
    EXPECT_EQ(dialog.ErrorReport().description, L"Устройство не отвечает");
    EXPECT_EQ(dialog.LastBalloon(), "Нет связи");
}

TEST_F(MainNoticesTest, ButtonsFollowTheSelectionAndTheBusyState) {
    Deliver(BuildDeviceInfoNotice(Device(6, 2, 2)));
    // The outcome's first field is the update state and its fourth allows scanning. Device 4 has
    // had no such notice, which is why 1003 is hidden for it.
    Deliver(BuildHasFwUpdateEndNotice(6, {2, 0, L"", true, "", {}}));
    Select(0);  // device 4: update available
    EXPECT_TRUE(Enabled("1002"));
    EXPECT_FALSE(Shown("1003"));
    Select(1);  // device 6: nothing to update, scanning allowed
    EXPECT_FALSE(Enabled("1002"));
    EXPECT_TRUE(Shown("1003"));
    EXPECT_TRUE(Enabled("1003"));

    Deliver(Task("downloadfw", "begin", 0));
    EXPECT_FALSE(Enabled("1003"));
    Select(0);
    EXPECT_FALSE(Enabled("1002"));  // busy: no single update
    // While busy the menu is still built, but with its commands disabled.
    auto menu = dialog.BuildContextMenu();
    ASSERT_TRUE(menu);
    for (QAction* action : menu->actions()) {
        // A separator is a QAction too and is enabled by default, so it would fail the check
        // below.
        if (action->isSeparator()) continue;
        EXPECT_FALSE(action->isEnabled());
    }
    Deliver(Task("downloadfw", "end", 1));
    // Row 0 is still selected, and selecting it again would change nothing. Going through row 1
    // makes it a real change of selection; AFailedDownloadGivesTheSelectedDevicesButtonBack covers
    // the case without one.
    Select(1);
    Select(0);
    EXPECT_TRUE(Enabled("1002"));
}

TEST_F(MainNoticesTest, CheckTimesAndDevicesComingAndGoing) {
    // The first time is 0, meaning none: its control 1008 is hidden and its label 1015 left empty.
    // The second is set, so 1011 and 1016 show it.
    Deliver(BuildCheckUpdateTimeNotice(0, 1700000000));
    EXPECT_FALSE(Shown("1008"));
    EXPECT_TRUE(Control<QLabel>("1015")->text().isEmpty());
    EXPECT_TRUE(Shown("1011"));
    EXPECT_EQ(Control<QLabel>("1016")->text(), FormatCheckTime(1700000000));
    // The label was compared with this same function's result, which would also match if both were
    // empty; the length rules that out.
    EXPECT_EQ(FormatCheckTime(1700000000).size(), 16);

    Deliver(BuildDevArrivalNotice(8, L"COM8"));
    EXPECT_EQ(dialog.LastBalloon(), "Подключено устройство: COM8");
    Deliver(BuildHasFwUpdateBeginNotice(8));
    device_row row;
    ASSERT_TRUE(dialog.DeviceList().GetRowById(8, row));
    // State 1 marks a check in progress.
    EXPECT_EQ(row.update_state, 1);
    Deliver(BuildDevRemoveNotice(8));
    EXPECT_FALSE(dialog.DeviceList().GetRowById(8, row));
    EXPECT_EQ(dialog.LastBalloon(), "Устройство извлечено");
    // With device 8 gone, the status is worked out from the rows that remain: device 4 still has
    // an update. Once that goes too, the text asks for a device.
    EXPECT_EQ(dialog.StatusText(),
              "ВНИМАНИЕ! Доступно обновление прошивок устройств. Рекомендуем провести обновление!");
    Deliver(BuildDevRemoveNotice(4));
    EXPECT_EQ(dialog.StatusText(), "Подключите устройство для обновления.");
    EXPECT_EQ(dialog.StatusIcon(), kStatusInformation);
}

TEST_F(MainNoticesTest, OnlyTheTraysExitTellsTheAgentToQuit) {
    dialog.show();
    // Return in a plain QDialog can press the default button and close it; here the window has to
    // stay open.
    QTest::keyClick(&dialog, Qt::Key_Return);
    EXPECT_TRUE(dialog.isVisible());
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_FALSE(dialog.isVisible());
    dialog.show();
    dialog.close();
    EXPECT_FALSE(dialog.isVisible());
    const auto before = agent.Requests();
    // Searches the whole list rather than its last entry, so a quit request sent by either way of
    // closing would be found even if another request followed it.
    EXPECT_EQ(std::count(before.begin(), before.end(), std::string(kQuitRequest)), 0);

    // The spy records only signals emitted after it is made, so it must exist before the action is
    // triggered.
    QSignalSpy finished(&dialog, &QDialog::finished);
    QAction* exit = dialog.TrayMenu()->findChild<QAction*>("32772");
    ASSERT_TRUE(exit);
    exit->trigger();
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(agent.Requests().back(), kQuitRequest);
}

TEST_F(MainNoticesTest, ContextCommandsForTheSelectedDevice) {
    Deliver(BuildDeviceInfoNotice(Device(7, 2, 2, L"V615K1X")));
    Select(1);
    auto menu = dialog.BuildContextMenu();
    ASSERT_TRUE(menu);
    EXPECT_FALSE(menu->findChild<QAction*>("1106"));  // a type that only begins like it
    Select(0);
    menu = dialog.BuildContextMenu();
    ASSERT_TRUE(menu->findChild<QAction*>("1106"));
    // The triggers run in the order of the expected list below: log on, log off, forced update,
    // date and time.
    menu->findChild<QAction*>("1106")->trigger();
    menu->findChild<QAction*>("1107")->trigger();
    menu->findChild<QAction*>("1085")->trigger();
    menu->findChild<QAction*>("1096")->trigger();

    // Black list: cancelled, then chosen (its folder is kept for next time).
    menu->findChild<QAction*>("1108")->trigger();
    // No file has been chosen yet, so the command shows this message and sends no request; the
    // expected list has no entry for it.
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].text, "Файл не был выбран");
    // The name contains double quotes and something that reads like another device's id. The
    // expected requests still name device 4 and carry the whole file name.
    prompts.chosenFile = "/srv/lists/x\" id=\"7.blist";
    menu->findChild<QAction*>("1108")->trigger();
    menu->findChild<QAction*>("1108")->trigger();
    // The second choice opened in the folder of the first. A new CUtilityProfile reads the same
    // folder, so it is stored outside the dialog.
    EXPECT_EQ(prompts.startFolders.back(), "/srv/lists");
    EXPECT_EQ(CUtilityProfile().BlackListPath(), L"/srv/lists");

    const auto requests = agent.Requests();
    const std::vector<std::string> expected = {
        BuildLogCtlRequest(4, true),
        BuildLogCtlRequest(4, false),
        BuildForceUpdateFwRequest(4),
        BuildSetDeviceDateTimeRequest(4),
        BuildBlacklistRequest(4, L"/srv/lists/x\" id=\"7.blist"),
        BuildBlacklistRequest(4, L"/srv/lists/x\" id=\"7.blist"),
    };
    // Guards the iterator arithmetic below: with fewer requests than expected, end() minus the
    // count would point before the beginning.
    ASSERT_GE(requests.size(), expected.size());
    // Compares only the tail, in order, so requests sent before these commands don't matter.
    EXPECT_EQ(std::vector<std::string>(requests.end() - static_cast<long>(expected.size()),
                                       requests.end()),
              expected);
}

TEST_F(MainNoticesTest, DoubleClickOnARowWithoutUpdateWarnsAndSendsNothing) {
    Deliver(BuildDeviceInfoNotice(Device(5, 1, 2)));
    Select(1);
    const size_t before = agent.Requests().size();
    // Calls the handler directly instead of through a button, so the refusal must come from the
    // handler's own check of the row and not from a disabled control.
    dialog.OnUpdateFirmware();
    EXPECT_EQ(dialog.StatusText(),
              "Для данного устройства обновление отсутствует, либо устройство отключено!");
    EXPECT_EQ(dialog.StatusIcon(), kStatusWarning);
    EXPECT_EQ(agent.Requests().size(), before);
    Select(0);
    dialog.OnUpdateFirmware();
    EXPECT_EQ(agent.Requests().back(), BuildUpdateFwRequest(4));
}

// Rows 102..106, 105 chosen; the devices around it come and go: every
// button acts on 105 until 105 itself goes.
TEST_F(MainNoticesTest, TheButtonsActOnTheDeviceTheUserChose) {
    // Removes the fixture's device so that 102 becomes row 0 and row 3 is 105.
    Deliver(BuildDevRemoveNotice(4));
    for (int id = 102; id <= 106; ++id) {
        // 105 alone gets an available update and permission to scan. If a button acted on a
        // neighbour, both its state and the request's id would show it.
        client_device_info device = Device(id, 2, id == 105 ? 0 : 2);
        Deliver(BuildDeviceInfoNotice(device));
        Deliver(BuildHasFwUpdateEndNotice(
            id, {id == 105 ? 0 : 2, 0, L"", id == 105, "", error_info(0, kCategoryDevice, L"")}));
    }
    Select(3);
    ASSERT_EQ(dialog.DeviceList().SelectedId(), 105);
    ASSERT_TRUE(Enabled("1002"));
    ASSERT_TRUE(Shown("1003"));

    Deliver(BuildDevRemoveNotice(104));
    EXPECT_EQ(dialog.DeviceList().SelectedId(), 105);
    // 104 stood above it, so 105 moves from index 3 to 2. The selection must follow the device and
    // not the row number.
    EXPECT_EQ(dialog.DeviceList().FirstSelectedIndex(), 2);
    EXPECT_TRUE(Enabled("1002"));
    Control<QPushButton>("1002")->click();
    EXPECT_EQ(agent.Requests().back(), BuildUpdateFwRequest(105));
    dialog.BuildContextMenu()->findChild<QAction*>("1096")->trigger();
    EXPECT_EQ(agent.Requests().back(), BuildSetDeviceDateTimeRequest(105));

    // The chosen device goes: nothing is chosen, nothing acts on another.
    Deliver(BuildDevRemoveNotice(105));
    EXPECT_EQ(dialog.DeviceList().SelectedId(), -1);
    EXPECT_FALSE(Enabled("1002"));
    EXPECT_FALSE(Shown("1003"));
    // Without a selected device there is no menu at all, rather than one with disabled commands.
    EXPECT_FALSE(dialog.BuildContextMenu());
    const size_t sent = agent.Requests().size();
    dialog.OnUpdateFirmware();
    EXPECT_EQ(agent.Requests().size(), sent);

    // A row that changes under the selection is judged again.
    Select(0);  // 102: nothing to update
    EXPECT_FALSE(Enabled("1002"));
    Deliver(BuildHasFwUpdateEndNotice(102, {0, 0, L"", true, "", {}}));
    // The selection did not change, only the data of the selected row: its state went from 2 to 0
    // and scanning became allowed, and the buttons must follow.
    EXPECT_TRUE(Enabled("1002"));
    EXPECT_TRUE(Shown("1003"));
}

// The selection is left alone throughout, so button 1002 must come back through the end of the
// busy state itself, even though the task ended with an error.
TEST_F(MainNoticesTest, AFailedDownloadGivesTheSelectedDevicesButtonBack) {
    Select(0);
    ASSERT_TRUE(Enabled("1002"));
    Deliver(Task("downloadfw", "begin", 0));
    EXPECT_FALSE(Enabled("1002"));
    Deliver(BuildTaskProcessNotice(4, "downloadfw", "end", kMsgError,
                                   L"Ошибка процесса обновления прошивки устройства.",
                                   error_info(404, kCategoryServer, L"Not Found"), 1));
    EXPECT_FALSE(dialog.IsBusy());
    EXPECT_TRUE(Enabled("1002"));
    EXPECT_TRUE(Enabled("1001"));
}

// The agent reports a failed check with the state of "nothing to update";
// only its error tells them apart.
TEST_F(MainNoticesTest, AFailedCheckIsShownAsFailedNotAsUpToDate) {
    // Gives device 4 a good result first: update available, scanning allowed, attribute RUB.
    // Device 6 gets no finished check, so the same failure below must affect the two differently.
    Deliver(BuildHasFwUpdateEndNotice(4, {0, 0, L"", true, "RUB", {}}));
    Deliver(BuildDeviceInfoNotice(Device(6, 2, 1)));
    // State 2 would normally mean up to date; the message type and the error part mark this
    // outcome as a failure.
    const fw_check_outcome failed{2,     kMsgError,    L"Ошибка проверки наличия обновления.",
                                  false, "Неизвестно", error_info(7, kCategoryServer, L"timeout")};
    for (int id : {4, 6}) {
        Deliver(BuildHasFwUpdateBeginNotice(id));
        Deliver(BuildHasFwUpdateEndNotice(id, failed));
    }
    device_row row;
    ASSERT_TRUE(dialog.DeviceList().GetRowById(4, row));
    // A failed check doesn't wipe out what an earlier one found: device 4 keeps its state,
    // scanning permission and attribute instead of the failure's 2, false and placeholder text.
    // Device 6 has nothing to fall back on and shows the failure.
    EXPECT_EQ(row.update_state, 0);
    EXPECT_TRUE(row.allow_scanning);
    EXPECT_EQ(row.attribute_text, L"RUB");
    ASSERT_TRUE(dialog.DeviceList().GetRowById(6, row));
    EXPECT_EQ(row.update_state, kUpdateCheckFailed);
    EXPECT_EQ(dialog.DeviceList().item(1, kUpdateColumn)->text(), "Ошибка проверки");
    EXPECT_EQ(dialog.DeviceList().item(1, 0)->data(kRowImageRole).toInt(), kImageCheckFailed);
    EXPECT_TRUE(Enabled("1001"));
    EXPECT_EQ(dialog.StatusIcon(), kStatusError);
    EXPECT_EQ(dialog.StatusText(), "Ошибка проверки наличия обновления.");
    EXPECT_TRUE(Shown("1022"));

    // The agent's own record of the device says "nothing to update" after
    // a failed check too: that changes nothing, and nothing claims it.
    Deliver(BuildDeviceInfoNotice(Device(6, 2, 2)));
    ASSERT_TRUE(dialog.DeviceList().GetRowById(6, row));
    EXPECT_EQ(row.update_state, kUpdateCheckFailed);
    Deliver(BuildDevRemoveNotice(4));
    // Device 6 alone remains, and its check failed, so the status must not say that no update is
    // needed.
    EXPECT_EQ(dialog.StatusText(), "Ошибка проверки наличия обновления.");
    EXPECT_EQ(dialog.StatusIcon(), kStatusError);
    // A check that succeeds again is believed.
    Deliver(BuildHasFwUpdateEndNotice(6, {2, 0, L"", false, "", {}}));
    // The state is 2 as in the failed outcome, but with message type 0 and an empty error it now
    // counts as a real result.
    EXPECT_EQ(dialog.StatusText(), "Обновление не требуется!");
}

// The download's message is the task's log: the status line shows its
// words for people, and keeps its height whatever it shows.
TEST_F(MainNoticesTest, TheStatusLineShowsTextsForPeopleAndKeepsItsPlace) {
    // The layout has to be settled before the list's geometry is taken as the baseline, hence show
    // and then the drained events.
    dialog.show();
    test_support::DrainEvents();
    const QRect list = dialog.DeviceList().geometry();
    const std::wstring warning =
        L"ВНИМАНИЕ! Осуществляется загрузка прошивки в устройство! Пожалуйста, не выключайте "
        L"питание компьютера и не отключайте устройство от USB-порта!";
    Deliver(Task("downloadfw", "begin", 0));
    Deliver(BuildTaskProcessNotice(
        4, "downloadfw", "inprogress", 1,
        warning + L"\n(22)\tZuv::Service::CTaskDownloadFirmware::Run - Download started\n"
                  L"(40)\tZuv::Service::CTaskDownloadFirmware::Run - Download binary object: "
                  L"deviceid = NVX-001-00000004; objid = 7\n",
        {}, 0.5));
    const auto* status = Control<QLabel>("1006");
    // Text and tooltip are checked together, so a log line moved into the tooltip would be found
    // as well.
    const QString shown = status->text() + status->toolTip();
    EXPECT_TRUE(shown.contains(QString::fromStdWString(warning))) << shown.toStdString();
    EXPECT_FALSE(shown.contains("Zuv::")) << shown.toStdString();
    EXPECT_FALSE(shown.contains("(22)")) << shown.toStdString();
    test_support::DrainEvents();
    // The status line shares the window with the list, so if it grew with its text the list would
    // move or shrink.
    EXPECT_EQ(dialog.DeviceList().geometry(), list);

    Deliver(BuildErrorMessageNotice(
        QStringLiteral("Очень длинное сообщение ").repeated(30).toStdWString(), {}));
    test_support::DrainEvents();
    EXPECT_EQ(dialog.DeviceList().geometry(), list);
    // The height the label needs at its present width must not exceed the height it has, so the
    // unmoved list isn't bought with text that overflows the label.
    EXPECT_LE(status->heightForWidth(status->width()), status->height());
}

// Builds its own objects instead of using the fixture, which fixes the flag to false and delivers
// a device. Each pass creates and destroys a whole dialog over the same link and agent.
TEST(MainDialogStart, OtherDevicesButtonOnlyWithTheFlagAndTheWindowShownWithoutATray) {
    test_support::TestApplication();
    TestSandbox sandbox("mainstart", TestSandbox::UserFolders::Inside);
    FakeAgent agent;
    test_support::RecordingPrompts prompts;
    const CAgentLink link;
    for (bool flag : {false, true}) {
        CUpdateCtrlDlg dialog(link, prompts, flag);
        dialog.Initialize();
        EXPECT_EQ(dialog.findChild<QWidget*>("1097")->isVisibleTo(&dialog), flag);
        // offscreen has no notification area: the window stays reachable.
        EXPECT_TRUE(dialog.isVisible());
        // Checks only the fixed beginning, so a new minor version doesn't break the test.
        EXPECT_TRUE(dialog.windowTitle().startsWith("NVX Update v1."));
        // Initialize also stores the title in the user's registry hive, and it must equal the one
        // the window really shows.
        EXPECT_EQ(
            platform::Registry::ReadString(platform::Hive::CurrentUser,
                                           "Software\\Kelm\\ZUV\\AgentZUV", "MainWindowTitle"),
            dialog.windowTitle().toStdString());
        // No device was delivered in this test, so the status is the one for an empty list.
        EXPECT_EQ(dialog.StatusText(), "Подключите устройство для обновления.");
    }
}

}  // namespace
