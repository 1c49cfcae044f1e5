// The utility's start and end: one copy per user, the agent started beside
// it, the log client, the command line, then the main window until the user
// ends the utility.
#pragma once

#include <filesystem>

namespace NvxUpdate {

inline constexpr char kSingleInstanceName[] = "UpdateCtrlZUV";

// The agent's program in `folder`.
std::filesystem::path AgentExePath(const std::filesystem::path& folder);

// Starts the agent from the utility's own folder, detached; false when it
// cannot be started (an agent that already runs ends by itself).
bool StartAgent();

// The whole run of the utility; the process's exit code. A second copy ends
// at once with 0, touching nothing.
int RunUtility(int argc, char** argv);

}  // namespace NvxUpdate
