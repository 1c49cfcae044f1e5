// Opens the utility's dialogs the way a user does, in the language its start
// chose (the stored one, through "languages.xml" beside this program), and
// prints every text they show, one line each: the dialog, the control and
// the text with its line ends written as \n. Qt's own texts (a file dialog,
// a Cancel button) follow under the dialog name "qt". The test that runs it
// sets up the registry, the runtime folder and the offscreen platform.
#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QGroupBox>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <functional>

#include "desktop/AgentLink.h"
#include "desktop/UpdateCtrlApp.h"
#include "desktop/UpdateCtrlDlg.h"
#include "desktop/UserPrompts.h"
#include "shared_messages/AgentOptions.h"
#include "tools/fake-agent/FakeAgent.h"

// Under LeakSanitizer: the font library keeps a cache for the process's
// life that it never frees; that is not ours to mend.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

using namespace NvxUpdate;

// No message box may stop the walk; none is expected.
class SilentPrompts : public IUserPrompts {
public:
    QMessageBox::StandardButton ShowMessage(QWidget*, const QString& text, QMessageBox::Icon,
                                            QMessageBox::StandardButtons) override {
        std::fprintf(stderr, "unexpected message: %s\n", text.toUtf8().constData());
        return QMessageBox::Ok;
    }
    QString ChooseOpenFile(QWidget*, const QString&, const QString&) override { return {}; }
};

void PrintText(const QString& dialog, const QString& control, QString text) {
    text.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    std::printf("%s\t%s\t%s\n", dialog.toUtf8().constData(), control.toUtf8().constData(),
                text.toUtf8().constData());
}

void PrintTexts(const QString& dialog, QWidget* window) {
    PrintText(dialog, QStringLiteral("title"), window->windowTitle());
    for (QWidget* control : window->findChildren<QWidget*>()) {
        if (control->window() != window) continue;  // a dialog of its own
        if (auto* label = qobject_cast<QLabel*>(control)) {
            PrintText(dialog, label->objectName(), label->text());
        } else if (auto* button = qobject_cast<QAbstractButton*>(control)) {
            PrintText(dialog, button->objectName(), button->text());
        } else if (auto* group = qobject_cast<QGroupBox*>(control)) {
            PrintText(dialog, group->objectName(), group->title());
        }
    }
}

// Runs `step` on the modal dialog that `open` is about to show.
void OnModal(const std::function<void(QDialog&)>& step, const std::function<void()>& open) {
    QTimer::singleShot(0, [step] {
        if (auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            step(*modal);
        } else {
            std::fprintf(stderr, "no dialog opened\n");
        }
    });
    open();
}

void PrintAndClose(QDialog& dialog) {
    PrintTexts(dialog.objectName(), &dialog);
    dialog.reject();
}

void Click(QDialog& dialog, const char* button) {
    if (auto* control = dialog.findChild<QAbstractButton*>(button)) control->click();
}

void PrintQtTexts() {
    QFileDialog files(nullptr, QString(), QString(), QStringLiteral("All Files (*.*)"));
    files.setOption(QFileDialog::DontUseNativeDialog);
    files.setAcceptMode(QFileDialog::AcceptOpen);
    for (const char* name : {"lookInLabel", "fileNameLabel", "fileTypeLabel"})
        if (auto* label = files.findChild<QLabel*>(name)) PrintText("qt", name, label->text());
    if (auto* box = files.findChild<QDialogButtonBox*>()) {
        PrintText("qt", "open", box->button(QDialogButtonBox::Open)->text());
        PrintText("qt", "cancel", box->button(QDialogButtonBox::Cancel)->text());
    }
    // As a file dialog's list writes a file's size.
    PrintText("qt", "size", QLocale().formattedDataSize(3 * 1024 * 1024));
    // And a folder's type and a date.
    QFileSystemModel model;
    const QModelIndex root = model.setRootPath(QDir::tempPath());
    const QString folderPath = QDir::tempPath() + QStringLiteral("/nvx-probe-folder");
    QDir().mkpath(folderPath);
    QModelIndex folder;
    QElapsedTimer waited;
    waited.start();
    (void)root;
    // The model reads the folder on its own thread.
    while (waited.elapsed() < 20000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        folder = model.index(folderPath);
        if (folder.isValid() && !model.type(folder).isEmpty()) break;
    }
    PrintText("qt", "folder", model.type(folder));
    PrintText("qt", "date",
              QLocale::system().toString(QDateTime(QDate(2026, 12, 18), QTime(9, 5)),
                                         QLocale::ShortFormat));
}

void PrintMenuTexts(const QString& dialog, const QMenu& menu) {
    for (QAction* item : menu.actions())
        if (!item->isSeparator()) PrintText(dialog, QStringLiteral("menu"), item->text());
}

}  // namespace

int main(int argc, char** argv) {
    const std::unique_ptr<QApplication> created = CreateApplication(argc, argv);
    QApplication& application = *created;
    application.setQuitOnLastWindowClosed(false);
    kelm::tools::FakeAgent agent;
    agent.Script("getoptions",
                 kelm::tools::FakeAgent::Answer::Reply(Zuv::Service::agent_options{}.ToXml()));
    const CAgentLink link;
    SilentPrompts prompts;
    CUpdateCtrlDlg main(link, prompts, true);
    main.Initialize();
    PrintTexts(main.objectName(), &main);
    PrintMenuTexts(main.objectName(), *main.TrayMenu());

    OnModal(
        [](QDialog& options) {
            PrintTexts(options.objectName(), &options);
            OnModal(PrintAndClose, [&] { Click(options, "1060"); });
            OnModal(PrintAndClose, [&] { Click(options, "1065"); });
            options.reject();
        },
        [&] { main.OnSettings(); });
    OnModal(PrintAndClose, [&] { main.OnScanBanknotes(); });
    OnModal(PrintAndClose, [&] { main.OnErrorLinkClick(); });
    OnModal(
        [](QDialog& usbDisk) {
            PrintTexts(usbDisk.objectName(), &usbDisk);
            OnModal(PrintAndClose, [&] { Click(usbDisk, "1101"); });
            usbDisk.reject();
        },
        [&] { main.OnUpdateOtherCounters(); });
    PrintQtTexts();
    std::fflush(stdout);
    return 0;
}
