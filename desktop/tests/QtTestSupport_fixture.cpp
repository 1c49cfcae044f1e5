/*
 * Backs the widget tests with one process-wide offscreen QApplication, waits that keep its event
 * loop turning, and prompts that return preset answers at once while logging what was asked.
 */
#include <stdlib.h>

#include <QCoreApplication>
#include <QTest>

#include "desktop/tests/QtTestSupport.h"

// Under LeakSanitizer: the font library keeps a cache for the process's
// life that it never frees; that is not ours to mend.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace NvxUpdate::test_support {

QApplication& TestApplication() {
    // QApplication keeps references to argc and argv for its whole life, so these must be static.
    static int argc = 1;
    static char name[] = "nvx-update-test";
    static char* argv[] = {name, nullptr};
    static QApplication* application = [] {
        // Must precede the constructor, which picks the platform plugin.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        auto* app = new QApplication(argc, argv);
        // Otherwise closing one test's last window could ask the shared application to quit.
        app->setQuitOnLastWindowClosed(false);
        return app;
    }();
    return *application;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    return QTest::qWaitFor(condition, static_cast<int>(timeout.count()));
}

void DrainEvents() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

QMessageBox::StandardButton RecordingPrompts::ShowMessage(QWidget*, const QString& text,
                                                          QMessageBox::Icon icon,
                                                          QMessageBox::StandardButtons buttons) {
    // No lock guards the list, so calls must not overlap.
    shown.push_back({text, icon, buttons, QThread::currentThread() == qApp->thread()});
    return answer;
}

QString RecordingPrompts::ChooseOpenFile(QWidget*, const QString& folder, const QString&) {
    startFolders.push_back(folder);
    return chosenFile;
}

}  // namespace NvxUpdate::test_support
