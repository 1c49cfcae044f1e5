// The utility's start and end: one copy per user, the log client, the
// command line, then the main window (which starts the agent beside it and
// keeps it running) until the user ends the utility.
#pragma once

#include <filesystem>
#include <memory>

class QApplication;

namespace NvxUpdate {

inline constexpr char kSingleInstanceName[] = "UpdateCtrlZUV";

// The agent's program in `folder`.
std::filesystem::path AgentExePath(const std::filesystem::path& folder);

// Starts the agent from the utility's own folder, detached; false when it
// cannot be started (an agent that already runs ends by itself).
bool StartAgent();

// What the utility sets on its application before it makes a window. The
// window lives in the tray, so closing the last one does not end the
// utility; no display name is set, since the platform would append it to
// every window's title.
void PrepareApplication(QApplication& application);

// The utility's application object. Qt's file dialogs write dates as Qt's
// idea of the system's locale does: that is made the interface language's,
// whatever the session's; the C library keeps the session's locale.
// `argc` must outlive the application.
std::unique_ptr<QApplication> CreateApplication(int& argc, char** argv);

// The whole run of the utility; the process's exit code. A second copy ends
// at once with 0, touching nothing.
int RunUtility(int argc, char** argv);

}  // namespace NvxUpdate
