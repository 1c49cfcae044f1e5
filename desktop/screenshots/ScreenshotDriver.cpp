// Pictures of the utility at work, in Russian and in English, with the other
// makes' functions off and on: its main window (made as the utility makes it)
// against the fake agent, through its start with a device plugged in, a
// device arriving, an update with progress and an error, a device leaving
// beside the chosen one and a failed check, an agent that does not answer, then each dialog in the
// states a user meets, with a picture of the whole screen (tray included) saved as a PNG file after
// each. Before each picture the shown windows are looked over as a person would (see
// LayoutCheck.h), and the main window with its device list and the USB-disk window must keep their
// size from state to state; what is wrong is printed as "fault PICTURE: TEXT". Run by
// take-screenshots.sh on a virtual X server.
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "desktop/AgentLink.h"
#include "desktop/CounterServer.h"
#include "desktop/DevicesListCtrl.h"
#include "desktop/OtherDevicesDlg.h"
#include "desktop/PrepareOfflineUpdateDlg.h"
#include "desktop/PrepareUsbDisk.h"
#include "desktop/SessionScanDataDlg.h"
#include "desktop/Translation.h"
#include "desktop/UpdateCtrlApp.h"
#include "desktop/UpdateCtrlDlg.h"
#include "desktop/UserPrompts.h"
#include "desktop/UtilityProfile.h"
#include "desktop/screenshots/LayoutCheck.h"
#include "desktop/tests/FakeCounterServer.h"
#include "desktop/tests/TestZips.h"
#include "foundation/RegistryUtils.h"
#include "shared_messages/AgentOptions.h"
#include "shared_messages/Notifications.h"
#include "tools/fake-agent/FakeAgent.h"

// Under LeakSanitizer: the font and message-bus libraries keep caches for
// the process's life that they never free; that is not ours to mend.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}

namespace {

namespace fs = std::filesystem;
using kelm::tools::FakeAgent;
using namespace Zuv::Service;
using namespace NvxUpdate;

// Lets the windows paint what changed before the screen is taken.
constexpr int kSettleMilliseconds = 300;
// Generous bounds for what must come (a window shown, a notification taken,
// the USB-disk dialog's steps on the loopback server), on a loaded machine too.
constexpr int kStepMilliseconds = 20000;

// No message box may stop the walk, and none is expected.
class ReportingPrompts : public IUserPrompts {
public:
    QMessageBox::StandardButton ShowMessage(QWidget*, const QString& text, QMessageBox::Icon,
                                            QMessageBox::StandardButtons) override {
        std::printf("fault message box: %s\n", text.toUtf8().constData());
        return QMessageBox::Ok;
    }
    QString ChooseOpenFile(QWidget*, const QString&, const QString&) override { return {}; }
};

// Takes the pictures and looks each state over.
class Camera {
public:
    explicit Camera(fs::path folder) : folder_(std::move(folder)) {}

    // `window` must keep the size it has now in every later picture.
    void KeepSize(const QWidget* window) {
        kept_.clear();
        if (window) AlsoKeepSize(window);
    }
    // And so must `control` of that window.
    void AlsoKeepSize(const QWidget* control) { kept_.emplace_back(control, control->size()); }

    void Shoot(const std::string& name) {
        QTest::qWait(kSettleMilliseconds);
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (!window->isVisible() || !qobject_cast<QDialog*>(window)) continue;
            for (const std::string& fault : screenshots::LayoutFaults(*window))
                Fault(name, window->objectName().toStdString() + ": " + fault);
        }
        for (const auto& [kept, size] : kept_) {
            if (kept->size() == size) continue;
            Fault(name, kept->objectName().toStdString() + " changed its size from " +
                            std::to_string(size.width()) + "x" + std::to_string(size.height()) +
                            " to " + std::to_string(kept->width()) + "x" +
                            std::to_string(kept->height()));
        }
        const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
        const bool saved = screen.save(QString::fromStdString((folder_ / name).string()), "PNG");
        if (saved) {
            std::printf("saved %s\n", name.c_str());
        } else {
            Fault(name, "the picture could not be saved");
        }
        std::fflush(stdout);
    }

    void Fault(const std::string& name, const std::string& text) {
        std::printf("fault %s: %s\n", name.c_str(), text.c_str());
        faults_ = true;
    }
    bool Faults() const { return faults_; }

private:
    fs::path folder_;
    std::vector<std::pair<const QWidget*, QSize>> kept_;
    bool faults_ = false;
};

// Runs `step` once the modal dialog that `open` shows is up.
void OnModal(const std::function<void(QDialog&)>& step, const std::function<void()>& open) {
    QTimer::singleShot(0, [step] {
        if (auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget())) step(*modal);
    });
    open();
}

template <typename T = QWidget>
T* In(QWidget& dialog, const char* id) {
    return dialog.findChild<T*>(id);
}

void Click(QWidget& dialog, const char* id) {
    if (auto* button = In<QAbstractButton>(dialog, id)) button->click();
}

void WaitFor(Camera& camera, const std::string& step, const std::function<bool()>& condition) {
    if (!QTest::qWaitFor(condition, kStepMilliseconds)) camera.Fault(step, "never came");
}

// The main window through a device's life and the options dialog.
// A text of the agent's own, as it sends it: the agent translates its texts
// into the same stored language as the utility.
std::wstring AgentText(const wchar_t* russian) { return Tr(russian).toStdWString(); }

client_device_info Device(int id, int updates, const wchar_t* name) {
    client_device_info device;
    device.id = id;
    device.connect = 2;
    device.updates = updates;
    device.type = L"V615K1";
    device.name = name;
    return device;
}

fw_check_outcome CheckResult(int state) {
    fw_check_outcome outcome;
    outcome.state = state;
    outcome.allow_scanning = true;
    outcome.attribute_name = "RUB";
    return outcome;
}

void SelectDevice(CUpdateCtrlDlg& main, int id) {
    for (int row = 0; row < main.DeviceList().rowCount(); ++row) {
        if (main.DeviceList().item(row, 0)->data(Qt::UserRole).toInt() == id)
            main.DeviceList().selectRow(row);
    }
}

// The agent is started with a device plugged in: the device's check result
// and the next check time, sent as the agent starts, are taken (the window
// listens before it starts the agent).
void SendAtAgentStart(Camera& camera, const std::string& prefix) {
    const auto deadline = std::chrono::milliseconds(kStepMilliseconds);
    if (!FakeAgent::Notify(BuildHasFwUpdateEndNotice(3, CheckResult(2)), deadline) ||
        !FakeAgent::Notify(BuildCheckUpdateTimeNotice(0, 1700086400), deadline))
        camera.Fault(prefix + "-1-started", "the agent's first notifications were not taken");
}

void ShootMainWindow(Camera& camera, CUpdateCtrlDlg& main, const std::string& prefix) {
    camera.KeepSize(&main);
    camera.AlsoKeepSize(&main.DeviceList());
    camera.Shoot(prefix + "-1-started.png");

    main.ProcessAgentMessage(BuildDevArrivalNotice(4, L"COM4"));
    main.ProcessAgentMessage(BuildDeviceInfoNotice(Device(4, 0, L"NVX-001-00000042")));
    SelectDevice(main, 4);
    main.ProcessAgentMessage(BuildHasFwUpdateEndNotice(4, CheckResult(0)));
    main.ProcessAgentMessage(BuildCheckUpdateTimeNotice(1700000000, 1700086400));
    camera.Shoot(prefix + "-2-device-arrived.png");

    main.ProcessAgentMessage(BuildTaskProcessNotice(
        4, "downloadfw", "begin", 0, AgentText(L"Загрузка данных с сервера"), {}, 0));
    main.ProcessAgentMessage(BuildTaskProcessNotice(
        4, "downloadfw", "end", 0, AgentText(L"Загрузка данных с сервера"), {}, 1));
    main.ProcessAgentMessage(BuildTaskProcessNotice(4, "updatefw", "begin", 0,
                                                    AgentText(L"Обновление прошивки"), {}, 0));
    main.ProcessAgentMessage(BuildTaskProcessNotice(
        4, "updatefw", "inprogress", 0,
        AgentText(L"Осуществляется удаление текущей прошивки устройства..."), {}, 0.4));
    camera.Shoot(prefix + "-3-update-progress.png");

    main.ProcessAgentMessage(BuildTaskProcessNotice(
        4, "updatefw", "inprogress", kMsgError,
        AgentText(L"Ошибка процесса обновления прошивки устройства."),
        error_info(17, kCategoryDevice,
                   AgentText(L"Не удалось стереть прошивку устройства. DeleteFirmware() error.")),
        0.5));
    camera.Shoot(prefix + "-4-error.png");

    OnModal(
        [&](QDialog& options) {
            camera.Shoot(prefix + "-5-options.png");
            Click(options, "1");
        },
        [&] { main.OnSettings(); });

    // The device chosen stays chosen when a device above it goes.
    main.ProcessAgentMessage(BuildDeviceInfoNotice(Device(5, 0, L"NVX-001-00000057")));
    main.ProcessAgentMessage(BuildHasFwUpdateEndNotice(5, CheckResult(0)));
    SelectDevice(main, 5);
    main.ProcessAgentMessage(BuildDevRemoveNotice(4));
    camera.Shoot(prefix + "-6-device-removed.png");

    // The update server stops during a check: each device keeps what it was.
    fw_check_outcome failed;
    failed.state = 2;
    failed.msgtype = kMsgError;
    failed.message = AgentText(L"Ошибка проверки наличия обновления.");
    failed.attribute_name = Tr(L"Неизвестно").toUtf8().toStdString();
    failed.error = error_info(0, kCategoryServer,
                              AgentText(L"Время ожидания сервером передачи данных от клиента "
                                        L"истекло. Повторите попытку позже."));
    for (int id : {3, 5}) {
        main.ProcessAgentMessage(BuildHasFwUpdateBeginNotice(id));
        main.ProcessAgentMessage(BuildHasFwUpdateEndNotice(id, failed));
    }
    camera.Shoot(prefix + "-7-check-failed.png");
}

void ShootOfflineUpdate(Camera& camera, CUpdateCtrlDlg& main, const std::string& prefix) {
    CPrepareOfflineUpdateDlg& offline = main.OfflineDialog();
    offline.show();
    camera.Shoot(prefix + "-offline.png");
    In<QLineEdit>(offline, "1061")->setText(QStringLiteral("NVX-001-00000042"));
    Click(offline, "1062");
    main.ProcessAgentMessage(BuildOfflineUpdateNotice({1, 3, {}}));
    camera.Shoot(prefix + "-offline-progress.png");
    main.ProcessAgentMessage(BuildOfflineUpdateNotice(
        {1, 3, error_info(5, kCategoryServer, L"Сервер обновлений недоступен")}));
    camera.Shoot(prefix + "-offline-failed.png");
    offline.close();
}

void ShootScanSession(Camera& camera, CUpdateCtrlDlg& main, const std::string& prefix) {
    CSessionScanDataDlg& scan = main.ScanDialog();
    scan.SetDeviceNames({L"NVX-001-00000042"});
    scan.show();
    camera.Shoot(prefix + "-scan.png");
    In<QLineEdit>(scan, "1044")->setText(QStringLiteral("RUB"));
    In<QLineEdit>(scan, "1045")->setText(QStringLiteral("100"));
    In<QLineEdit>(scan, "1046")->setText(QStringLiteral("1997"));
    Click(scan, "1024");
    main.ProcessAgentMessage(BuildScanProgressNotice({1, 4, 0, {}}));
    camera.Shoot(prefix + "-scan-collecting.png");
    main.ProcessAgentMessage(BuildScanProgressNotice({1, 9, 1, {}}));
    main.ProcessAgentMessage(BuildScanProgressNotice({0, 0, 1, {}}));
    main.ProcessAgentMessage(BuildScanProgressNotice(
        {0, 0, 2, error_info(7, kCategoryServer, L"Сервер не принял сканы")}));
    camera.Shoot(prefix + "-scan-sent.png");
    scan.close();
}

void ShootOtherDevices(Camera& camera, CUpdateCtrlDlg& main, const std::string& prefix) {
    COtherDevicesDlg& other = main.OtherDevicesDialog();
    other.show();
    camera.Shoot(prefix + "-other-devices.png");
    Click(other, "4");
    camera.Shoot(prefix + "-other-devices-scanning.png");
    Click(other, "5");
    SelectByName(In<QComboBox>(other, "1082"), "Torvex");
    SelectByName(In<QComboBox>(other, "1091"), "Torvex150");
    In<QLineEdit>(other, "1083")->setText(QStringLiteral("2P123B9"));
    Click(other, "3");
    main.ProcessAgentMessage(BuildAddOtherDeviceNotice({true, {}}));
    camera.Shoot(prefix + "-other-devices-added.png");
    main.ProcessAgentMessage(BuildAddOtherDeviceNotice(
        {false, error_info(3, kCategoryServer, L"Устройство уже зарегистрировано")}));
    camera.Shoot(prefix + "-other-devices-failed.png");
    other.close();
}

// The USB-disk update from the serial number to the unpacked package, against
// a fake counter server and a fake mount table.
void ShootUsbDisk(Camera& camera, CUpdateCtrlDlg& main, const fs::path& work,
                  const std::string& prefix) {
    NvxUpdate::testing::FakeCounterServer server;
    const fs::path media = work / (prefix + "-media");
    const fs::path mountInfo = work / (prefix + "-mountinfo");
    fs::create_directories(media / "KEY");
    std::ofstream(mountInfo) << "36 35 8:1 / / rw shared:1 - ext4 /dev/sda1 rw\n";
    const CUtilityProfile profile;
    profile.WriteInt(kSectionPlatforms, "ServerPort", server.Port());
    profile.WriteString(kSectionPlatforms, "MediaRoots", media.wstring());
    ReportingPrompts prompts;
    CFlashingProgramHost host;
    RememberSerial(profile, L"SN175FF");
    usb_disk_settings settings;
    settings.mountInfo = mountInfo;
    settings.diskPoll = std::chrono::milliseconds(50);
    CPrepareUsbDisk usb(profile, prompts, host, settings, &main);
    usb.show();
    camera.KeepSize(&usb);
    camera.Shoot(prefix + "-usb-disk.png");

    auto ready = [&] { return In(usb, "1")->isEnabled(); };
    // The longest of the server's explanations.
    server.Answer(403, "{}");
    In<QComboBox>(usb, "1104")->setCurrentText(QStringLiteral("SN-0001"));
    Click(usb, "1");
    WaitFor(camera, prefix + "-usb-disk-refused", ready);
    camera.Shoot(prefix + "-usb-disk-refused.png");

    // Typed as the start of a serial number in the history: sent as typed.
    QLineEdit* serial = In<QComboBox>(usb, "1104")->lineEdit();
    serial->clear();
    usb.activateWindow();
    if (!QTest::qWaitForWindowActive(&usb, kStepMilliseconds))
        camera.Fault(prefix + "-usb-disk-typed", "never active");
    serial->setFocus();
    QTest::keyClicks(serial, "SN175");
    camera.Shoot(prefix + "-usb-disk-typed.png");
    if (serial->text() != QStringLiteral("SN175"))
        camera.Fault(prefix + "-usb-disk-typed", "the field shows " + serial->text().toStdString());
    server.Answer(200, R"({"model":2})");
    Click(usb, "1");
    WaitFor(camera, prefix + "-usb-disk-waiting", [&] { return usb.State() == 1; });
    camera.Shoot(prefix + "-usb-disk-waiting.png");
    if (server.LastTarget() != "/getmodel?serialno=SN175")
        camera.Fault(prefix + "-usb-disk-waiting", "asked for " + server.LastTarget());

    const std::string plugged =
        "36 35 8:17 / " + (media / "KEY").string() + " rw shared:1 - vfat /dev/sdb1 rw\n";
    std::ofstream(mountInfo) << plugged;
    WaitFor(camera, prefix + "-usb-disk-ready", ready);
    camera.Shoot(prefix + "-usb-disk-ready.png");
    // The status asks for OK: Enter must press it, not Cancel.
    if (!In<QPushButton>(usb, "1")->isDefault() || !In<QPushButton>(usb, "1")->hasFocus())
        camera.Fault(prefix + "-usb-disk-ready", "OK is not the default button with the focus");

    // Taken out before OK: its bare folder gets nothing, a disk is waited for.
    std::ofstream(mountInfo) << "36 35 8:1 / / rw shared:1 - ext4 /dev/sda1 rw\n";
    Click(usb, "1");
    camera.Shoot(prefix + "-usb-disk-removed.png");
    std::ofstream(mountInfo) << plugged;
    WaitFor(camera, prefix + "-usb-disk-ready-again", ready);

    // A package of many refused entries: a few are named, the rest counted,
    // and the dialog, taller now, stays on the screen.
    std::vector<NvxUpdate::testing::test_zip_entry> refused;
    for (int i = 0; i < 300; ++i)
        refused.push_back(
            {"../outside/" + std::string(i % 3 ? 10 : 200, 'x') + std::to_string(i), "x"});
    server.Serve(NvxUpdate::testing::MakeTestZip(refused));
    camera.KeepSize(nullptr);
    Click(usb, "1");
    WaitFor(camera, prefix + "-usb-disk-many-problems", ready);
    camera.Shoot(prefix + "-usb-disk-many-problems.png");

    server.Serve(NvxUpdate::testing::MakeTestZip({{"fw/counter.bin", "firmware"}}));
    // Done, the Cancel button becomes the way out.
    const QString cancel = In<QPushButton>(usb, "2")->text();
    Click(usb, "1");
    WaitFor(camera, prefix + "-usb-disk-done",
            [&] { return In<QPushButton>(usb, "2")->text() != cancel; });
    camera.Shoot(prefix + "-usb-disk-done.png");
    camera.KeepSize(nullptr);

    OnModal(
        [&](QDialog& params) {
            camera.Shoot(prefix + "-server-params.png");
            params.reject();
        },
        [&] { usb.OnConnectionParams(); });
    usb.reject();
}

// Hidden to the tray and shown again, the main window is where it was.
void KeepsItsPlace(Camera& camera, CUpdateCtrlDlg& main, const std::string& prefix) {
    const QPoint place = main.frameGeometry().topLeft();
    main.close();
    QTest::qWait(kSettleMilliseconds);
    main.RestoreFromTray();
    if (!QTest::qWaitForWindowExposed(&main, kStepMilliseconds))
        camera.Fault(prefix, "the main window never came back");
    // The window manager frames and places it in its own time: it must come
    // back to its place, and stay there.
    if (QTest::qWaitFor([&] { return main.frameGeometry().topLeft() == place; }, kStepMilliseconds))
        QTest::qWait(kSettleMilliseconds);
    const QPoint now = main.frameGeometry().topLeft();
    if (now != place)
        camera.Fault(prefix, "the main window moved from " + std::to_string(place.x()) + "," +
                                 std::to_string(place.y()) + " to " + std::to_string(now.x()) +
                                 "," + std::to_string(now.y()) + " when shown from the tray");
}

// One main window of the utility, in the language stored for the agent.
void ShootUtility(Camera& camera, const fs::path& work, const std::string& language,
                  bool othersEnabled) {
    ZR480::Utilities::RegWriteStringW(L"Software\\Kelm\\ZUV\\AgentZUV", L"CurrentLanguage",
                                      QString::fromStdString(language).toStdWString(),
                                      ZR480::Utilities::RootKey::CurrentUser);
    FakeAgent agent;
    agent.Script(
        "getalldevinfo",
        FakeAgent::Answer::Reply(
            "<result>" + BuildDeviceInfoNotice(Device(3, 1, L"NVX-001-00000031")) + "</result>"));
    agent_options options;
    options.server_name = L"updates.example";
    options.check_firmware_updates_enabled = true;
    options.check_firmware_updates_time = {3, 30};
    agent.Script("getoptions", FakeAgent::Answer::Reply(options.ToXml()));
    const CAgentLink link;
    ReportingPrompts prompts;
    const std::string prefix =
        QString::fromStdString(language).toLower().toStdString() + (othersEnabled ? "-others" : "");
    DialogSettings settings;
    settings.startAgent = [&] {
        SendAtAgentStart(camera, prefix);
        return true;
    };
    CUpdateCtrlDlg main(link, prompts, othersEnabled, nullptr, settings);
    main.Initialize();
    main.RestoreFromTray();
    if (!QTest::qWaitForWindowExposed(&main, kStepMilliseconds))
        camera.Fault(prefix, "the main window never showed");
    static const QRegularExpression kTitle(QRegularExpression::anchoredPattern(
        QStringLiteral("NVX Update v\\d+\\.\\d+\\.\\d+\\.\\d+")));
    if (!kTitle.match(main.windowTitle()).hasMatch())
        camera.Fault(prefix,
                     "the main window's title is \"" + main.windowTitle().toStdString() + "\"");
    ShootMainWindow(camera, main, prefix);
    camera.KeepSize(nullptr);
    KeepsItsPlace(camera, main, prefix);
    if (!othersEnabled) return;

    OnModal(
        [&](QDialog& error) {
            camera.Shoot(prefix + "-error-dialog.png");
            error.reject();
        },
        [&] { main.OnErrorLinkClick(); });
    ShootOfflineUpdate(camera, main, prefix);
    ShootScanSession(camera, main, prefix);
    ShootOtherDevices(camera, main, prefix);
    ShootUsbDisk(camera, main, work, prefix);
}

// An agent that is there but does not answer (stopped, hung): the window
// says so while it asks again, and once it gives up; it never shows a list
// without devices.
void ShootSilentAgent(Camera& camera, const std::string& language) {
    FakeAgent agent;
    agent.Script("getalldevinfo", FakeAgent::Answer::Hang());
    AgentLinkSettings quick;
    quick.deadline = std::chrono::milliseconds(500);
    const CAgentLink link(quick);
    ReportingPrompts prompts;
    DialogSettings settings;
    settings.keeper = {std::chrono::milliseconds(2000), 3};
    const std::string prefix = QString::fromStdString(language).toLower().toStdString();
    CUpdateCtrlDlg main(link, prompts, false, nullptr, settings);
    main.Initialize();
    main.RestoreFromTray();
    if (!QTest::qWaitForWindowExposed(&main, kStepMilliseconds))
        camera.Fault(prefix, "the main window never showed");
    camera.KeepSize(&main);
    camera.Shoot(prefix + "-8-agent-silent.png");
    const QString asking = main.StatusText();
    WaitFor(camera, prefix + "-9-agent-not-answering", [&] { return main.StatusText() != asking; });
    camera.Shoot(prefix + "-9-agent-not-answering.png");
    if (main.DeviceList().rowCount() != 0 || main.StatusIcon() != kStatusError)
        camera.Fault(prefix + "-9-agent-not-answering", "a silent agent is not shown as an error");
    camera.KeepSize(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> languages =
        argc == 4 ? std::vector<std::string>{argv[3]} : std::vector<std::string>{"RUS", "ENG"};
    if (argc < 3 || argc > 4 || (argc == 4 && languages[0] != "RUS" && languages[0] != "ENG")) {
        std::fprintf(stderr, "usage: nvx-screenshot-driver OUTPUT_FOLDER WORK_FOLDER [RUS|ENG]\n");
        return 2;
    }
    QApplication application(argc, argv);
    PrepareApplication(application);
    Camera camera(argv[1]);
    for (const std::string& language : languages) {
        for (bool othersEnabled : {false, true})
            ShootUtility(camera, argv[2], language, othersEnabled);
        ShootSilentAgent(camera, language);
    }
    return camera.Faults() ? 1 : 0;
}
