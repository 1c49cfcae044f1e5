// The agent program: one copy per user, the main loop in place of the hidden
// window, a start-up that brings up every thread of the agent in an order
// where no device is missed and no queue worker misses the stop, and one
// ordered shutdown that stops and joins every thread before anything it uses
// goes away.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "agent/commands/ServiceDeviceDirectory.h"
#include "agent/commands/UtilityCommands.h"
#include "agent/pipes/DevicePipes.h"
#include "agent/program/AgentSettings.h"
#include "agent/service/ServiceAdapter.h"
#include "platform/Endpoint.h"
#include "platform/Event.h"
#include "platform/MessageLoop.h"
#include "platform/PortWatcher.h"

namespace ZR480::Greyfin {
class CLogClient;
}

namespace Zuv::Service {

inline constexpr char kSingleInstanceName[] = "AgentZUV";
// What the browser component finds the agent by, and the one message it sends.
inline constexpr char kAgentWindowName[] = "AgentZUVWindow";
inline constexpr std::uint32_t WM_FIRMWARE_CACHING = 2123;

class CAgentProgram {
public:
    // Serves the window endpoint (its messages wait for the loop) and makes
    // the service object. Throws std::runtime_error when the endpoint cannot
    // be served. log may be null.
    CAgentProgram(platform::MessageLoop& loop, ZR480::Greyfin::CLogClient* log,
                  AgentSettings settings);
    // DoCleanup, when it has not run.
    ~CAgentProgram();
    CAgentProgram(const CAgentProgram&) = delete;
    CAgentProgram& operator=(const CAgentProgram&) = delete;

    // Folders, log, language, version, expiration hours, the service's parts;
    // then the watcher, the start-up scan, the command pipe, the daily check,
    // the store cleaner and the two device pipes.
    void DoPrepare();
    // Stops and joins every thread, each before what it uses; then releases
    // the translations. Runs once.
    void DoCleanup();

    CServiceAdapter& Service() { return service_; }

    // The agent's own version, "major.minor.build.revision"; empty when unknown.
    static std::wstring _get_app_version();

private:
    void _serve_window();
    // Runs `task` on the loop, logging what it throws.
    void _post(std::function<void()> task);

    platform::MessageLoop& loop_;
    ZR480::Greyfin::CLogClient* log_;
    const AgentSettings settings_;
    bool cleanedUp_ = false;

    CServiceAdapter service_;
    CServiceDeviceDirectory directory_;
    CUtilityCommandPipe commandPipe_;
    nvx_command_pipe uinPipe_;
    praxo_command_pipe queryPipe_;
    platform::PortWatcher watcher_;

    platform::EndpointServer window_;
    platform::Event windowStop_{platform::Event::Mode::ManualReset, false};
    std::thread windowThread_;
};

// The whole run of the agent; the process's exit code: 0 after a quit (the
// "quit" command, SIGTERM, SIGINT) and at once when another agent runs, 1
// when the window endpoint cannot be served.
int RunAgent();

}  // namespace Zuv::Service
