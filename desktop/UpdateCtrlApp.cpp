/*
 * Brings the utility up and down in a fixed order: the single-instance lock, the application with
 * its locale, the logger, then the dialog and the event loop. The dialog receives the agent's
 * starter as a callback, so the agent can be started again while the utility runs. What the dialog
 * refers to is created before it in RunUtility and outlives it.
 */
#include "desktop/UpdateCtrlApp.h"

#include <QApplication>
#include <QLocale>
#include <clocale>
#include <optional>
#include <system_error>

#include "desktop/AgentLink.h"
#include "desktop/CommandLine.h"
#include "desktop/Translation.h"
#include "desktop/UpdateCtrlDlg.h"
#include "desktop/UserPrompts.h"
#include "foundation/LogClient.h"
#include "platform/DetachedProcess.h"
#include "platform/ExecutablePath.h"
#include "platform/FileLock.h"

namespace NvxUpdate {

std::filesystem::path AgentExePath(const std::filesystem::path& folder) {
    return folder / "AgentZUV";
}

bool StartAgent() {
    std::error_code error;
    std::filesystem::path folder;
    try {
        folder = platform::ExecutableDir();
    } catch (const std::system_error&) {
        // Without our own folder the agent cannot be found; every command
        // will then fail and say so.
        return false;
    }
    return platform::StartDetached(AgentExePath(folder), error);
}

void PrepareApplication(QApplication& application) { application.setQuitOnLastWindowClosed(false); }

std::unique_ptr<QApplication> CreateApplication(int& argc, char** argv) {
    // Qt reads the locale variables once, as the application comes up.
    const std::optional<QByteArray> session =
        qEnvironmentVariableIsSet("LC_ALL") ? std::optional(qgetenv("LC_ALL")) : std::nullopt;
    const QByteArray interface = InterfaceLocaleName();
    if (!interface.isEmpty()) qputenv("LC_ALL", interface);
    auto application = std::make_unique<QApplication>(argc, argv);
    (void)QLocale::system();
    // An LC_ALL that was set but empty is put back empty, and one that was not set is removed; the
    // optional keeps these two cases apart.
    if (session)
        qputenv("LC_ALL", *session);
    else
        qunsetenv("LC_ALL");
    // The session's locale may exist where the interface language's does not.
    std::setlocale(LC_ALL, "");
    return application;
}

int RunUtility(int argc, char** argv) {
    // Held until the function returns, so the lock covers the whole run.
    const auto instance = platform::TryLockSingleInstance(kSingleInstanceName);
    if (!instance) return 0;

    const std::unique_ptr<QApplication> created = CreateApplication(argc, argv);
    QApplication& application = *created;
    PrepareApplication(application);
    ZR480::Greyfin::CLogClient log(false);
    ZR480::Greyfin::InitLogFolder(&log);
    ZR480::Greyfin::SetLogger(&log);

    const bool othersEnabled = HasEnableOthers(application.arguments().mid(1));
    const CAgentLink link;
    CMessageBoxPrompts prompts;
    DialogSettings settings;
    settings.startAgent = [&log] {
        if (StartAgent()) return true;
        log.Warning(89, "NVX_Update - the agent could not be started");
        return false;
    };
    // The inner block destroys the dialog before the logger is taken down, since the dialog holds
    // a pointer to it.
    int code = 0;
    {
        CUpdateCtrlDlg dialog(link, prompts, othersEnabled, &log, std::move(settings));
        // Closing the last window does not quit the application, so the dialog's finished signal
        // is what ends exec().
        QObject::connect(&dialog, &QDialog::finished, &application, &QApplication::quit);
        dialog.Initialize();
        code = application.exec();
    }
    ZR480::Greyfin::SetLogger(nullptr);
    return code;
}

}  // namespace NvxUpdate
