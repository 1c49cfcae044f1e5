#include "desktop/UpdateCtrlApp.h"

#include <QApplication>
#include <system_error>

#include "desktop/AgentLink.h"
#include "desktop/CommandLine.h"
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

int RunUtility(int argc, char** argv) {
    const auto instance = platform::TryLockSingleInstance(kSingleInstanceName);
    if (!instance) return 0;

    QApplication application(argc, argv);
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
    int code = 0;
    {
        CUpdateCtrlDlg dialog(link, prompts, othersEnabled, &log, std::move(settings));
        QObject::connect(&dialog, &QDialog::finished, &application, &QApplication::quit);
        dialog.Initialize();
        code = application.exec();
    }
    ZR480::Greyfin::SetLogger(nullptr);
    return code;
}

}  // namespace NvxUpdate
