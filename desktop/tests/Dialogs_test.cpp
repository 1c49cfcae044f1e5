// The options, error, scan-session and offline-update dialogs offscreen: the
// options round trip through the fake agent, the error dialog's texts, the
// session check against a temporary data folder and the UIN check; then every
// child dialog of the main window opened again after an operation ended
// while it was closed, or while it still runs.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimeEdit>
#include <QTimer>
#include <fstream>
#include <map>

#include "desktop/ErrorReportingDlg.h"
#include "desktop/OptionDialog.h"
#include "desktop/OtherDevicesDlg.h"
#include "desktop/PrepareOfflineUpdateDlg.h"
#include "desktop/SessionScanDataDlg.h"
#include "desktop/UpdateCtrlDlg.h"
#include "desktop/tests/QtTestSupport.h"
#include "platform/testing/TestSandbox.h"
#include "shared_messages/AgentOptions.h"
#include "shared_messages/Notifications.h"
#include "tools/fake-agent/FakeAgent.h"

namespace {

namespace fs = std::filesystem;
using namespace NvxUpdate;
using kelm::tools::FakeAgent;
using platform::testing::TestSandbox;
using Zuv::Service::agent_options;
using Zuv::Service::session_data;

// Runs `step` on the modal dialog that is about to open.
void WhenModalOpens(std::function<void(QWidget*)> step) {
    // This must be called before the code that opens the dialog, because that code blocks in the
    // dialog's own event loop. The zero timer fires in that loop, when the dialog is already the
    // active modal one. The step has to end the dialog, or the opening call does not return.
    QTimer::singleShot(0, [step = std::move(step)] {
        QWidget* modal = QApplication::activeModalWidget();
        ASSERT_TRUE(modal);
        step(modal);
    });
}

// The search matches both the object name and the type, so a control with the right name but
// another class counts as missing. The default type is enough for checks of visibility and enabled
// state. The failure message carries the id.
template <typename T = QWidget>
T* In(QWidget* window, const char* id) {
    T* control = window->findChild<T*>(id);
    EXPECT_TRUE(control) << id;
    return control;
}

// Members are built in this order and destroyed in reverse, so the sandbox is in place before the
// agent and the link start and goes after them.
class DialogsTest : public ::testing::Test, protected test_support::WithApplication {
protected:
    TestSandbox sandbox{"dialogs", TestSandbox::UserFolders::Inside};
    FakeAgent agent;
    test_support::RecordingPrompts prompts;
    CAgentLink link;
};

TEST_F(DialogsTest, OptionsComeFromTheAgentAndGoBackWithItsAnswer) {
    // Automatic update is stored as on while the check is off: this is the combination in which
    // what the box shows and what is sent differ.
    agent_options stored;
    stored.server_name = L"updates.example";
    stored.check_firmware_updates_time = {4, 30};
    stored.check_firmware_updates_enabled = false;
    stored.autoupdate = true;
    agent.Script("getoptions", FakeAgent::Answer::Reply(stored.ToXml()));
    agent.Script("app_options",
                 FakeAgent::Answer::Reply(Zuv::Service::BuildCheckUpdateTimeNotice(0, 1700000000)));
    CUpdateCtrlDlg dialog(link, prompts, false);
    dialog.Initialize();

    // The check is off: its time and automatic updates are disabled and OK
    // sends autoupdate 0 whatever the box shows.
    WhenModalOpens([](QWidget* options) {
        EXPECT_EQ(In<QLineEdit>(options, "1018")->text(), "updates.example");
        EXPECT_FALSE(In<QCheckBox>(options, "1068")->isChecked());
        EXPECT_FALSE(In(options, "1067")->isEnabled());
        EXPECT_FALSE(In(options, "1070")->isEnabled());
        EXPECT_FALSE(In(options, "1019")->isEnabled());
        EXPECT_FALSE(In(options, "1071")->isEnabled());
        EXPECT_TRUE(In<QCheckBox>(options, "1019")->isChecked());
        EXPECT_EQ(In<QTimeEdit>(options, "1067")->time(), QTime(4, 30));
        EXPECT_FALSE(In(options, "1065")->isVisibleTo(options));
        // The click ends the dialog's loop. OnSettings returns after that, so the sent request can
        // be read right after the call.
        In<QPushButton>(options, "1")->click();
    });
    dialog.OnSettings();
    // Automatic update is the one field that differs; the server and the time go back as they
    // came, although the time's control was disabled.
    agent_options sent = stored;
    sent.autoupdate = false;
    EXPECT_EQ(agent.Requests().back(), sent.ToXml());

    // Switched on, with a new server and time: the agent's answer is handled
    // as a notice (the next check time appears).
    WhenModalOpens([](QWidget* options) {
        // The scripted answer to getoptions is still the stored one, so the check box starts off
        // again and one click turns it on.
        In<QCheckBox>(options, "1068")->click();
        EXPECT_TRUE(In(options, "1067")->isEnabled());
        In<QLineEdit>(options, "1018")->setText("other.example");
        In<QTimeEdit>(options, "1067")->setTime(QTime(22, 5));
        In<QPushButton>(options, "1")->click();
    });
    dialog.OnSettings();
    agent_options changed;
    changed.server_name = L"other.example";
    // No step touched this box: it was filled from the stored options, and its value counts again
    // now that the check is on.
    changed.autoupdate = true;
    changed.check_firmware_updates_time = {22, 5};
    changed.check_firmware_updates_enabled = true;
    EXPECT_EQ(agent.Requests().back(), changed.ToXml());
    EXPECT_EQ(dialog.findChild<QLabel*>("1016")->text(), FormatCheckTime(1700000000));

    // No answer to getoptions: no dialog, no message.
    agent.Script("getoptions", FakeAgent::Answer::NoReply());
    const size_t before = agent.Requests().size();
    dialog.OnSettings();
    // One more request means that the options were asked for and none were sent back.
    EXPECT_EQ(agent.Requests().size(), before + 1);
    EXPECT_TRUE(prompts.shown.empty());
}

TEST_F(DialogsTest, ErrorDialogTexts) {
    struct Wrap {
        std::wstring text;
        std::wstring expected;
    };
    const std::wstring eighty(80, L'a');
    const std::wstring sixty(60, L'b');
    const std::wstring seventy(70, L'c');
    // A break goes in after a blank at position 70 or later, and the blank is kept: with 70
    // letters the blank is at 70 and the line breaks, with 69 it does not. Positions restart at a
    // line feed, so in the case of two runs of sixty the last blank is at 60 of its own line and
    // no break is added.
    const std::vector<Wrap> wraps = {
        {eighty + L" tail", eighty + L" \r\ntail"},
        {sixty + L" tail", sixty + L" tail"},
        {seventy + L" x", seventy + L" \r\nx"},
        {std::wstring(69, L'd') + L" x", std::wstring(69, L'd') + L" x"},
        {sixty + L"\n" + sixty + L" x", sixty + L"\n" + sixty + L" x"},
        {L"", L""},
    };
    for (const Wrap& wrap : wraps) EXPECT_EQ(WrapDescription(wrap.text), wrap.expected);

    EXPECT_EQ(ErrorCategoryText(0), "Коммуникация с сервером");
    EXPECT_EQ(ErrorCategoryText(1), "Коммуникация с устройством");
    EXPECT_EQ(ErrorCategoryText(2), "Неизвестно");

    // A report with its default values: the id stays empty instead of showing a number in
    // brackets, the category is the device one, and the time is all zeros.
    error_report untouched;
    CErrorReportingDlg empty(untouched, nullptr);
    EXPECT_EQ(In<QLabel>(&empty, "1028")->text(), "");
    EXPECT_EQ(In<QLabel>(&empty, "1027")->text(), "Коммуникация с устройством");
    EXPECT_EQ(In<QLabel>(&empty, "1031")->text(), "00/00/0000 00:00:00");

    error_report report;
    report.error_id = 404;
    report.category = 0;
    report.description = L"Сервер не найден";
    // The order is year, month, day of the week, day, hour, minute, second, millisecond. The 3 is
    // the weekday, Wednesday, and does not appear in the expected text "31/01/2024 09:05:07".
    report.time = {2024, 1, 3, 31, 9, 5, 7, 0};
    CErrorReportingDlg filled(report, nullptr);
    EXPECT_EQ(In<QLabel>(&filled, "1028")->text(), "[404]");
    EXPECT_EQ(In<QLabel>(&filled, "1027")->text(), "Коммуникация с сервером");
    EXPECT_EQ(In<QLabel>(&filled, "1031")->text(), "31/01/2024 09:05:07");
    EXPECT_EQ(In<QPlainTextEdit>(&filled, "1025")->toPlainText(), "Сервер не найден");
}

// The description is broken at its first blank past column 70; the box shows
// those lines as they are, none broken once more for want of width.
TEST_F(DialogsTest, TheErrorDescriptionKeepsItsLines) {
    error_report report;
    // The blank after "Повторите" is at position 69, just short of the limit, so the break comes
    // after "попытку", at 77. The remaining 66 characters hold no further break, which gives the
    // two lines expected below.
    report.description =
        L"Время ожидания сервером передачи данных от клиента истекло. Повторите попытку позже. "
        L"Сервер обновлений недоступен, проверьте подключение к сети.";
    CErrorReportingDlg dialog(report, nullptr);
    dialog.show();
    // The text is laid out for the real width of the box, so the line counts mean something once
    // the window has been shown and its events handled.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog, 20000));
    test_support::DrainEvents();
    const QTextDocument* text = In<QPlainTextEdit>(&dialog, "1025")->document();
    int lines = 0;
    for (QTextBlock block = text->begin(); block.isValid(); block = block.next()) {
        // Blocks without text are skipped, so the count does not depend on how the box splits the
        // line endings.
        if (block.text().trimmed().isEmpty()) continue;
        ++lines;
        ASSERT_NE(block.layout(), nullptr);
        // More than one layout line in a block would mean that the box had wrapped it again for
        // lack of width.
        EXPECT_EQ(block.layout()->lineCount(), 1) << block.text().toStdString();
    }
    EXPECT_EQ(lines, 2);
}

// A session folder as the agent leaves it: its description and scan files.
void StoreSession(const fs::path& dataFolder, const std::string& folder,
                  const session_data& session, int scans) {
    // The folders are made first, because an output stream creates a file but not its directory.
    // The scan files stay empty: the tests need their number, not their content. Each stream is a
    // temporary, so its file is written and closed at the end of its statement.
    const fs::path path = dataFolder / "ScanData" / folder;
    fs::create_directories(path);
    std::ofstream(path / "SessionData.xml") << session.ToXml(true);
    for (int i = 0; i < scans; ++i) std::ofstream(path / ("scan" + std::to_string(i) + ".sgcsd"));
}

// The base for the other cases: a test spoils one field of a copy, so a refusal can be put down to
// that field.
session_data ValidSession() {
    session_data session;
    session.uin = L"NVX-001-00000001";
    session.timestamp = {2024, 1, 3, 31, 9, 5, 7, 0};
    session.validity = 0;
    session.currency = L"RUB";
    session.nominal = 100;
    session.release = 1997;
    session.release_version = L"A";
    session.rotation_angle = 0;
    session.orientation = 1;
    return session;
}

TEST_F(DialogsTest, OnlyValidStoredSessionsCountTheirScans) {
    const fs::path data = sandbox.Path() / "data";
    // The data folder does not exist yet; that counts as no scans and is not an error.
    EXPECT_EQ(CountStoredScans(data), 0);
    StoreSession(data, "good", ValidSession(), 3);
    session_data noYear = ValidSession();
    // A year of 0 makes the whole session invalid, so its five scans are left out. So is the scan
    // in the folder without a description, which leaves 3 + 1 = 4.
    noYear.release = 0;
    StoreSession(data, "bad", noYear, 5);
    fs::create_directories(data / "ScanData" / "empty");
    std::ofstream(data / "ScanData" / "empty" / "lost.sgcsd");
    StoreSession(data, "good2", ValidSession(), 1);
    EXPECT_EQ(CountStoredScans(data), 4);
}

TEST_F(DialogsTest, ASessionIsCheckedBeforeItIsSent) {
    const fs::path data = sandbox.Path() / "data";
    // The session is stored before the dialog is made and shown, so its 20 scans are found and the
    // upload button 1050 is enabled.
    StoreSession(data, "stored", ValidSession(), 20);
    CSessionScanDataDlg scan(
        link, prompts, [] { return error_report{}; }, data, nullptr);
    scan.SetDeviceNames({L"NVX-001-00000001", L"NVX-001-00000002"});
    scan.show();
    EXPECT_EQ(scan.ScanCount(), 20);
    EXPECT_TRUE(In(&scan, "1050")->isEnabled());

    struct Case {
        const char* currency;
        const char* nominal;
        const char* year;
        const char* version;
        const char* problem;  // empty: the session goes to the agent
    };
    // Each refused case spoils one field and leaves the others valid. The valid case has to stay
    // last, since it starts a collection and the dialog then locks its inputs.
    const Case cases[] = {
        {"RUB", "100", "0", "A", "Неверное значение года выпуска"},
        {"RUB", "100", "10000", "A", "Неверное значение года выпуска"},
        {"RUB", "100", "67533", "A", "Неверное значение года выпуска"},  // 67533 - 65536 = 1997
        {"RU", "100", "1997", "A", "Код валюты должен состоять из 3-ех символов"},
        {"RUB", "0", "1997", "A", "Неверное значение номинала"},
        {"RUB", "99999999999", "1997", "A", "Неверное значение номинала"},
        {"RUB", "100", "1997", "AB", "Версия должна состоять из одного символа"},
        {"RUB", "100", "1997", "A", ""},
    };
    for (const Case& c : cases) {
        prompts.shown.clear();
        const size_t before = agent.Requests().size();
        In<QLineEdit>(&scan, "1044")->setText(c.currency);
        In<QLineEdit>(&scan, "1045")->setText(c.nominal);
        In<QLineEdit>(&scan, "1046")->setText(c.year);
        In<QLineEdit>(&scan, "1047")->setText(c.version);
        scan.OnStartScan();
        if (*c.problem) {
            ASSERT_EQ(prompts.shown.size(), 1u) << c.year;
            // A refusal shows exactly one message and sends nothing to the agent.
            EXPECT_TRUE(prompts.shown[0].text.contains(QString::fromUtf8(c.problem))) << c.year;
            EXPECT_EQ(agent.Requests().size(), before);
        } else {
            EXPECT_TRUE(prompts.shown.empty());
            ASSERT_EQ(agent.Requests().size(), before + 1);
            EXPECT_EQ(agent.Requests().back(), scan.LastRequest());
            // The request is parsed back, so the year is checked as the agent would read it and
            // not as text in the box.
            EXPECT_EQ(session_data::Parse(scan.LastRequest()).release, 1997);
        }
    }
    // Collecting: the inputs are locked until the agent's final notice.
    EXPECT_FALSE(In(&scan, "1041")->isEnabled());
    EXPECT_TRUE(In(&scan, "1036")->isVisible());
    // The second argument tells the state: 0 while the collection goes on, 1 when it has ended,
    // which unlocks the inputs and shows the start button 1024 again.
    scan.OnCollectProgress(2, 0);
    EXPECT_EQ(In<QLabel>(&scan, "1055")->text(), "Всего сканов: 2");
    scan.OnCollectProgress(3, 1);
    EXPECT_EQ(In<QLabel>(&scan, "1055")->text(), "Сканирование завершено.Всего сканов: 3");
    EXPECT_TRUE(In(&scan, "1041")->isEnabled());
    EXPECT_TRUE(In(&scan, "1024")->isVisible());

    // Upload progress 5 of 20 scans: a quarter.
    scan.OnSendScans();
    scan.OnUploadProgress(5, 0);
    EXPECT_EQ(In<QProgressBar>(&scan, "1051")->value(), 25);
    EXPECT_EQ(In<QLabel>(&scan, "1052")->text(), "5/20");
    scan.OnUploadProgress(2, 2);
    EXPECT_TRUE(In(&scan, "1053")->isVisible());

    // The last session's values come back, with only its device.
    In<QLineEdit>(&scan, "1044")->setText("EUR");
    scan.OnLastSessionData();
    EXPECT_EQ(In<QLineEdit>(&scan, "1044")->text(), "RUB");
    EXPECT_EQ(In<QLineEdit>(&scan, "1046")->text(), "1997");
    // The list held two devices; filling in the last session leaves the one it was made with.
    EXPECT_EQ(In<QComboBox>(&scan, "1041")->count(), 1);
}

TEST_F(DialogsTest, UploadProgressWithoutStoredScansStaysAtZero) {
    CSessionScanDataDlg scan(
        link, prompts, [] { return error_report{}; }, sandbox.Path() / "data", nullptr);
    scan.SetDeviceNames({});
    scan.show();
    EXPECT_FALSE(In(&scan, "1050")->isEnabled());
    // The handler is called directly, although its button is disabled, to reach the case of a
    // total of 0. The bar must then stay at 0 without dividing, while the label still shows the
    // plain numbers.
    scan.OnSendScans();
    scan.OnUploadProgress(3, 0);
    EXPECT_EQ(In<QProgressBar>(&scan, "1051")->value(), 0);
    EXPECT_EQ(In<QLabel>(&scan, "1052")->text(), "3/0");
    scan.OnLastSessionData();  // no session started in this run: nothing
    EXPECT_EQ(In<QComboBox>(&scan, "1041")->count(), 0);
}

TEST_F(DialogsTest, OfflineUpdateChecksTheUinAndFollowsTheProgress) {
    struct Case {
        const wchar_t* uin;
        bool valid;
    };
    // A UIN has three groups joined by hyphens, the last two being 3 and 8 digits. The first may
    // hold Latin letters, digits and an underscore, but not Cyrillic letters. The whole text has
    // to match: one trailing blank is enough to refuse it.
    const Case cases[] = {
        {L"NVX-001-00000042", true}, {L"ABC-123-12345678", true},   {L"A_1-123-12345678", true},
        {L"ABC-12-12345678", false}, {L"ABC-123-1234567", false},   {L"", false},
        {L"-123-12345678", false},   {L"ABC-123-12345678 ", false}, {L"АБВ-123-12345678", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsValidUin(c.uin), c.valid) << c.uin;

    CPrepareOfflineUpdateDlg offline(
        link, prompts, [] { return error_report{}; }, nullptr);
    offline.show();
    In<QLineEdit>(&offline, "1061")->setText("ABC-12-12345678");
    offline.OnPrepareUpdate();
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].text, "Некорректно задан УИН устройства!");
    In<QLineEdit>(&offline, "1061")->setText("NVX-001-00000042");
    offline.OnPrepareUpdate();
    // The comparison is exact, so the two blanks before the closing slash belong to the request's
    // format.
    EXPECT_EQ(agent.Requests().back(), "<prepare_offline_update uin=\"NVX-001-00000042\"  />");
    // The start button stays locked while the agent works; reaching the total, as in 10 of 10
    // below, frees it.
    EXPECT_FALSE(In(&offline, "1062")->isEnabled());

    offline.OnProgress(3, 10, false);
    EXPECT_EQ(In<QProgressBar>(&offline, "1063")->value(), 30);
    EXPECT_EQ(In<QLabel>(&offline, "1064")->text(), "3/10");
    EXPECT_FALSE(In(&offline, "1062")->isEnabled());
    offline.OnProgress(12, 10, false);  // over the whole: the bar keeps its place
    EXPECT_EQ(In<QProgressBar>(&offline, "1063")->value(), 30);
    offline.OnProgress(10, 10, false);
    EXPECT_EQ(In<QProgressBar>(&offline, "1063")->value(), 100);
    EXPECT_TRUE(In(&offline, "1062")->isEnabled());
    offline.OnProgress(0, 0, false);  // a total of 0 divides nothing
    EXPECT_EQ(In<QProgressBar>(&offline, "1063")->value(), 0);
    // The third argument reports an error, which brings up control 1066.
    offline.OnProgress(0, 0, true);
    EXPECT_TRUE(In(&offline, "1066")->isVisible());

    // With no reply the request counts as not taken, and the user gets a message different from
    // the one for a wrong UIN.
    agent.Script("prepare_offline_update", FakeAgent::Answer::NoReply());
    offline.OnPrepareUpdate();
    EXPECT_EQ(prompts.shown.back().text,
              "Ошибка подготовки offline обновления. Системный сервис не доступен!");
}

TEST_F(DialogsTest, OtherCountersButtonOpensTheUsbDiskDialog) {
    CUpdateCtrlDlg dialog(link, prompts, true);
    dialog.Initialize();
    QString opened;
    WhenModalOpens([&](QWidget* modal) {
        // The name is copied while the dialog is open, because it may no longer exist when the
        // click returns. Rejecting it is what lets the click return.
        opened = modal->objectName();
        static_cast<QDialog*>(modal)->reject();
    });
    In<QPushButton>(&dialog, "1097")->click();
    EXPECT_EQ(opened, "CPrepareUsbDisk");
}

// While the USB-disk dialog is open, a window of its own (as the tray icon's
// is) still takes input, and the tray menu's Exit ends that dialog as its
// Cancel does, then the utility, telling the agent to quit.
TEST_F(DialogsTest, TheTrayMenuStaysInReachWhileTheUsbDiskDialogIsOpen) {
    CUpdateCtrlDlg dialog(link, prompts, true);
    dialog.Initialize();
    dialog.RestoreFromTray();
    // It has no parent, so it is a top-level window apart from the main dialog. Were the USB-disk
    // dialog modal for the whole application, Qt would block this window too.
    QLineEdit elsewhere;
    elsewhere.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&elsewhere));
    elsewhere.setFocus();
    // -1 is neither Accepted nor Rejected, so a dialog that did not finish can be told from one
    // that was cancelled.
    int usbResult = -1;
    bool mainEnded = false;
    QObject::connect(&dialog, &QDialog::finished, [&] { mainEnded = true; });
    WhenModalOpens([&](QWidget* usb) {
        EXPECT_EQ(usb->objectName(), "CPrepareUsbDisk");
        QObject::connect(static_cast<QDialog*>(usb), &QDialog::finished,
                         [&](int result) { usbResult = result; });
        // The key is sent to the window and not to the widget, so that it takes the path on which
        // Qt holds back input for windows blocked by a modal one.
        QTest::keyClick(elsewhere.windowHandle(), Qt::Key_A);
        EXPECT_EQ(elsewhere.text(), "a");
        dialog.TrayMenu()->findChild<QAction*>("32772")->trigger();
        // The action runs its handlers before trigger returns, so the dialog must have finished by
        // this line.
        EXPECT_EQ(usbResult, QDialog::Rejected);
        // If Exit left the dialog open, this closes it, so the test fails on the checks instead of
        // hanging in the dialog's loop.
        if (usb->isVisible()) static_cast<QDialog*>(usb)->reject();
    });
    In<QPushButton>(&dialog, "1097")->click();
    EXPECT_TRUE(mainEnded);
    ASSERT_FALSE(agent.Requests().empty());
    EXPECT_EQ(agent.Requests().back(), "<quit/>");
}

// What a dialog shows: each named control's visibility, enabled state and
// value, by name.
std::map<std::string, std::string> Shown(QWidget* dialog) {
    // Two of these maps can be compared directly to see whether a dialog looks the same. Controls
    // without a name are left out because there is nothing to match them by, and names starting
    // with "qt_" belong to Qt's own inner widgets.
    std::map<std::string, std::string> shown;
    for (QWidget* control : dialog->findChildren<QWidget*>()) {
        const QString name = control->objectName();
        if (name.isEmpty() || name.startsWith("qt_")) continue;
        QString value;
        if (auto* label = qobject_cast<QLabel*>(control)) value = label->text();
        if (auto* button = qobject_cast<QAbstractButton*>(control)) value = button->text();
        if (auto* edit = qobject_cast<QLineEdit*>(control)) value = edit->text();
        if (auto* list = qobject_cast<QComboBox*>(control))
            value = QString("%1 of %2").arg(list->currentText()).arg(list->count());
        if (auto* bar = qobject_cast<QProgressBar*>(control)) value = QString::number(bar->value());
        // Visibility is taken relative to the dialog, so it tells which controls are hidden on
        // their own, whether or not the dialog itself is on screen.
        shown[name.toStdString()] = (control->isVisibleTo(dialog) ? "shown " : "hidden ") +
                                    std::string(control->isEnabled() ? "enabled " : "disabled ") +
                                    value.toStdString();
    }
    return shown;
}

class ReopenedDialogsTest : public DialogsTest {
protected:
    // The window is a member of the derived fixture, so it is built after the link and the prompts
    // it is given and destroyed before them.
    ReopenedDialogsTest() : main(link, prompts, true) { main.Initialize(); }

    // The notice takes the same way in as one from a real agent. Draining the events lets the
    // window handle it before the test looks at the result.
    void Deliver(const std::string& notice) {
        ASSERT_TRUE(FakeAgent::Notify(notice));
        test_support::DrainEvents();
    }

    // The scan-session dialog ready to start a collection of a valid session.
    CSessionScanDataDlg& OpenScan() {
        // The main window hands out the same dialog at each call, which is why what it was doing
        // survives a close and can be checked on the next opening.
        CSessionScanDataDlg& scan = main.ScanDialog();
        scan.SetDeviceNames({L"NVX-001-00000001"});
        scan.show();
        In<QLineEdit>(&scan, "1044")->setText("RUB");
        In<QLineEdit>(&scan, "1045")->setText("100");
        In<QLineEdit>(&scan, "1046")->setText("1997");
        return scan;
    }

    CUpdateCtrlDlg main;
};

// Started, closed, ended while closed, opened again: as if never used.
TEST_F(ReopenedDialogsTest, AnOperationEndedWhileClosedLeavesNoTrace) {
    struct Case {
        const char* name;
        // The dialog is fetched by a function when its case runs, and that function can also
        // prepare it, as the scan session does with its device names.
        std::function<QDialog&()> dialog;
        std::function<void(QDialog&)> start;
        std::string endNotice;
    };
    const std::vector<Case> cases = {
        {"offline update", [this]() -> QDialog& { return main.OfflineDialog(); },
         [this](QDialog& offline) {
             In<QLineEdit>(&offline, "1061")->setText("NVX-001-00000042");
             In<QPushButton>(&offline, "1062")->click();
             Deliver(Zuv::Service::BuildOfflineUpdateNotice({1, 3, {}}));
         },
         Zuv::Service::BuildOfflineUpdateNotice({3, 3, {}})},
        {"scan session",
         [this]() -> QDialog& {
             main.ScanDialog().SetDeviceNames({L"NVX-001-00000001"});
             return main.ScanDialog();
         },
         [this](QDialog& scan) {
             In<QLineEdit>(&scan, "1044")->setText("RUB");
             In<QLineEdit>(&scan, "1045")->setText("100");
             In<QLineEdit>(&scan, "1046")->setText("1997");
             In<QPushButton>(&scan, "1024")->click();
             // In these notices the first number is 1 for a collection and 0 for an upload, the
             // second is the count of scans and the third the state, where 0 means still running
             // and 1 ended.
             Deliver(Zuv::Service::BuildScanProgressNotice({1, 4, 0, {}}));
         },
         Zuv::Service::BuildScanProgressNotice({1, 9, 1, {}})},
        {"other devices", [this]() -> QDialog& { return main.OtherDevicesDialog(); },
         [this](QDialog& other) {
             SelectByName(In<QComboBox>(&other, "1082"), "Torvex");
             SelectByName(In<QComboBox>(&other, "1091"), "Torvex150");
             In<QLineEdit>(&other, "1083")->setText("2P123B9");
             In<QPushButton>(&other, "3")->click();
             Deliver(Zuv::Service::BuildAddOtherDeviceNotice({false, {}}));
             In<QPushButton>(&other, "4")->click();
         },
         Zuv::Service::BuildAddOtherDeviceNotice({true, {}})},
    };
    for (const Case& c : cases) {
        QDialog& dialog = c.dialog();
        dialog.show();
        // Taken after the dialog is shown, so that whatever an opening fills in is part of the
        // picture on both sides.
        const auto initial = Shown(&dialog);
        c.start(dialog);
        // The operation must have changed something, or the equality at the end would prove
        // nothing.
        EXPECT_NE(Shown(&dialog), initial) << c.name;
        dialog.close();
        // The end comes while the dialog is closed, so nobody has seen the result; the next
        // opening has to start from the clean picture.
        Deliver(c.endNotice);
        dialog.show();
        EXPECT_EQ(Shown(&dialog), initial) << c.name;
        dialog.close();
    }
    EXPECT_TRUE(prompts.shown.empty());
}

// Opened again while the agent still runs what it started: the dialog shows
// that operation, and its end notice, come while closed or open, sets it free.
TEST_F(ReopenedDialogsTest, AnOperationStillRunningShowsWhenOpenedAgain) {
    CPrepareOfflineUpdateDlg& offline = main.OfflineDialog();
    offline.show();
    In<QLineEdit>(&offline, "1061")->setText("NVX-001-00000042");
    offline.OnPrepareUpdate();
    Deliver(Zuv::Service::BuildOfflineUpdateNotice({1, 4, {}}));
    offline.close();
    // This notice comes while the dialog is closed and still has to be recorded: the reopened
    // dialog shows 2/4 and 50, not the 1/4 it was closed with.
    Deliver(Zuv::Service::BuildOfflineUpdateNotice({2, 4, {}}));
    offline.show();
    EXPECT_FALSE(In(&offline, "1062")->isEnabled());
    EXPECT_EQ(In<QLineEdit>(&offline, "1061")->text(), "NVX-001-00000042");
    EXPECT_EQ(In<QLabel>(&offline, "1064")->text(), "2/4");
    EXPECT_EQ(In<QProgressBar>(&offline, "1063")->value(), 50);
    Deliver(Zuv::Service::BuildOfflineUpdateNotice({4, 4, {}}));
    EXPECT_TRUE(In(&offline, "1062")->isEnabled());
    offline.close();

    // A collection whose stop was asked for, then an upload.
    CSessionScanDataDlg& scan = OpenScan();
    scan.OnStartScan();
    // The agent has not yet confirmed the stop. After reopening, the stop button 1036 is therefore
    // visible but disabled, the start button stays hidden and the inputs stay locked until the
    // notice with state 1.
    scan.OnStopScan();
    scan.close();
    Deliver(Zuv::Service::BuildScanProgressNotice({1, 6, 0, {}}));
    scan.show();
    EXPECT_FALSE(In(&scan, "1024")->isVisible());
    EXPECT_TRUE(In(&scan, "1036")->isVisible());
    EXPECT_FALSE(In(&scan, "1036")->isEnabled());
    EXPECT_FALSE(In(&scan, "1041")->isEnabled());
    EXPECT_EQ(In<QComboBox>(&scan, "1041")->currentText(), "NVX-001-00000001");
    EXPECT_EQ(In<QLineEdit>(&scan, "1044")->text(), "RUB");
    EXPECT_EQ(In<QLabel>(&scan, "1055")->text(), "Всего сканов: 6");
    Deliver(Zuv::Service::BuildScanProgressNotice({1, 6, 1, {}}));
    EXPECT_TRUE(In(&scan, "1024")->isVisible());
    EXPECT_FALSE(In(&scan, "1036")->isVisible());
    EXPECT_TRUE(In(&scan, "1041")->isEnabled());
    scan.close();

    // The scans are stored while the dialog is closed; they are counted again when it opens, which
    // enables the upload button.
    StoreSession(sandbox.Path() / "data", "stored", ValidSession(), 4);
    scan.show();
    EXPECT_TRUE(In(&scan, "1050")->isEnabled());
    scan.OnSendScans();
    Deliver(Zuv::Service::BuildScanProgressNotice({0, 1, 0, {}}));
    scan.close();
    scan.show();
    EXPECT_FALSE(In(&scan, "1050")->isEnabled());  // the upload still runs
    EXPECT_EQ(In<QLabel>(&scan, "1052")->text(), "1/4");
    Deliver(Zuv::Service::BuildScanProgressNotice({0, 4, 1, {}}));
    scan.close();
    scan.show();
    // The upload has ended and its four files are still on disk, since nothing here deletes them,
    // so they can be sent again.
    EXPECT_TRUE(In(&scan, "1050")->isEnabled());
    EXPECT_TRUE(prompts.shown.empty());
}

// The upload deletes each scan it sent: opened again meanwhile, the dialog
// keeps the total the upload started with.
TEST_F(ReopenedDialogsTest, AnUploadKeepsItsTotalWhileItsFilesGo) {
    const fs::path session = sandbox.Path() / "data" / "ScanData" / "stored";
    StoreSession(sandbox.Path() / "data", "stored", ValidSession(), 6);
    CSessionScanDataDlg& scan = OpenScan();
    scan.OnSendScans();
    Deliver(Zuv::Service::BuildScanProgressNotice({0, 4, 0, {}}));
    // Four of the six files go, so a new count on opening would find 2 and show "4/2". The bar
    // shows 4 * 100 / 6 = 66, rounded down.
    for (int i = 0; i < 4; ++i) fs::remove(session / ("scan" + std::to_string(i) + ".sgcsd"));
    scan.close();
    scan.show();
    EXPECT_EQ(In<QLabel>(&scan, "1052")->text(), "4/6");
    EXPECT_EQ(In<QProgressBar>(&scan, "1051")->value(), 66);
    // The count reaches the total that was fixed at the start, although two files are left in the
    // folder.
    Deliver(Zuv::Service::BuildScanProgressNotice({0, 6, 0, {}}));
    EXPECT_EQ(In<QLabel>(&scan, "1052")->text(), "6/6");
    EXPECT_EQ(In<QProgressBar>(&scan, "1051")->value(), 100);
}

// Texts that appear while the dialog is open neither widen nor lengthen it,
// and an opening puts it back where and as large as it was when closed.
TEST_F(ReopenedDialogsTest, TheScanDialogKeepsItsSizeAndPlace) {
    CSessionScanDataDlg& scan = OpenScan();
    const QSize opened = scan.size();
    scan.OnStartScan();
    // A nine-digit count makes the texts much longer than usual, so a layout that grows with its
    // labels would show up in the size compared below.
    Deliver(Zuv::Service::BuildScanProgressNotice({1, 123456789, 0, {}}));
    Deliver(Zuv::Service::BuildScanProgressNotice({1, 123456789, 1, {}}));
    scan.OnSendScans();
    Deliver(Zuv::Service::BuildScanProgressNotice({0, 123456789, 0, {}}));
    // State 2 brings up control 1053, which was hidden until now, so room for it has to be part of
    // the dialog's size from the start.
    Deliver(Zuv::Service::BuildScanProgressNotice({0, 5, 2, {}}));
    EXPECT_TRUE(In(&scan, "1053")->isVisible());
    EXPECT_EQ(scan.size(), opened);

    // A place and a size that differ from those of the first opening, so that a dialog falling
    // back to its defaults would be noticed.
    const QRect chosen(QPoint(37, 41), opened + QSize(60, 30));
    scan.move(chosen.topLeft());
    scan.resize(chosen.size());
    scan.close();
    scan.show();
    EXPECT_EQ(scan.pos(), chosen.topLeft());
    EXPECT_EQ(scan.size(), chosen.size());
}

}  // namespace
