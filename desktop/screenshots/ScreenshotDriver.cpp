// Pictures of the utility at work: its main window (made as the utility makes
// it) against the fake agent, driven through a device arriving, an update
// with progress, an error and the options dialog, with a picture of the whole
// screen (tray included) saved as a PNG file after each. Run by
// take-screenshots.sh on a virtual X server.
#include <QApplication>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <string>

#include "desktop/AgentLink.h"
#include "desktop/UpdateCtrlDlg.h"
#include "desktop/UserPrompts.h"
#include "shared_messages/AgentOptions.h"
#include "shared_messages/Notifications.h"
#include "tools/fake-agent/FakeAgent.h"

// Under LeakSanitizer: the font and message-bus libraries keep caches for
// the process's life that they never free; that is not ours to mend.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}

namespace {

using kelm::tools::FakeAgent;
using namespace Zuv::Service;

// Lets the window paint what changed before the screen is taken.
constexpr int kSettleMilliseconds = 300;

bool Shoot(const std::filesystem::path& folder, const char* name) {
    QTest::qWait(kSettleMilliseconds);
    const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
    const bool saved = screen.save(QString::fromStdString((folder / name).string()), "PNG");
    std::printf("%s %s\n", saved ? "saved" : "failed", name);
    return saved;
}

bool Deliver(const std::string& notice) {
    const bool delivered = FakeAgent::Notify(notice);
    QCoreApplication::processEvents();
    return delivered;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: nvx-screenshot-driver OUTPUT_FOLDER\n");
        return 2;
    }
    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);
    const std::filesystem::path out = argv[1];

    FakeAgent agent;
    agent_options options;
    options.server_name = L"updates.example";
    options.check_firmware_updates_enabled = true;
    options.check_firmware_updates_time = {3, 30};
    agent.Script("getoptions", FakeAgent::Answer::Reply(options.ToXml()));
    const NvxUpdate::CAgentLink link;
    NvxUpdate::CMessageBoxPrompts prompts;
    NvxUpdate::CUpdateCtrlDlg dialog(link, prompts, true);
    dialog.Initialize();
    dialog.show();
    if (!QTest::qWaitForWindowExposed(&dialog)) return 1;

    client_device_info device;
    device.id = 4;
    device.connect = 2;
    device.updates = 0;
    device.type = L"V615K1";
    device.name = L"NVX-001-00000042";
    fw_check_outcome outcome;
    outcome.state = 0;
    outcome.attribute_name = "RUB";
    bool ok = Deliver(BuildDevArrivalNotice(4, L"COM4")) &&
              Deliver(BuildDeviceInfoNotice(device)) &&
              Deliver(BuildHasFwUpdateEndNotice(4, outcome)) &&
              Deliver(BuildCheckUpdateTimeNotice(1700000000, 1700086400));
    ok = ok && Shoot(out, "1-device-arrived.png");

    ok =
        ok &&
        Deliver(BuildTaskProcessNotice(4, "downloadfw", "begin", 0, L"Загрузка прошивки", {}, 0)) &&
        Deliver(BuildTaskProcessNotice(4, "downloadfw", "end", 0, L"Прошивка загружена", {}, 1)) &&
        Deliver(BuildTaskProcessNotice(4, "updatefw", "begin", 0, L"Обновление прошивки", {}, 0)) &&
        Deliver(
            BuildTaskProcessNotice(4, "updatefw", "inprogress", 0, L"Запись объектов", {}, 0.4));
    ok = ok && Shoot(out, "2-update-progress.png");

    ok = ok &&
         Deliver(BuildTaskProcessNotice(
             4, "updatefw", "inprogress", kMsgError, L"Ошибка обновления прошивки",
             error_info(17, kCategoryDevice, L"Устройство не отвечает на команду записи"), 0.5));
    ok = ok && Shoot(out, "3-error.png");

    QTimer::singleShot(0, [&] {
        ok = Shoot(out, "4-error-dialog.png") && ok;
        if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
    });
    dialog.OnErrorLinkClick();

    QTimer::singleShot(0, [&] {
        ok = Shoot(out, "5-options.png") && ok;
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* accept = modal ? modal->findChild<QPushButton*>("1") : nullptr) accept->click();
    });
    dialog.OnSettings();
    return ok ? 0 : 1;
}
