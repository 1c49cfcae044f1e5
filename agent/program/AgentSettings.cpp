/*
 * Turns a text of name and millisecond pairs into the waits the agent runs with. Parse starts from
 * the defaults, lets each known name overwrite one field, then copies the values that the pipes
 * share. FromEnvironment only supplies the text.
 */
#include "agent/program/AgentSettings.h"

#include <cstdlib>

#include "foundation/TimingText.h"

namespace Zuv::Service {

AgentSettings AgentSettings::Parse(std::string_view text) {
    AgentSettings settings;
    for (const auto& [name, ms] : ZR480::Utilities::ParseTimingPairs(text)) {
        if (name == "settle") settings.adapter.restartSettle = ms;
        if (name == "restart") settings.adapter.restartAnswerLimit = ms;
        if (name == "retry") settings.adapter.retryPause = ms;
        if (name == "erase") settings.adapter.firmwareErasePause = ms;
        if (name == "uin") settings.devicePipes.uinAnswerLimit = ms;
        if (name == "query") settings.devicePipes.deviceInfoLimit = ms;
        if (name == "queryretry") settings.devicePipes.deviceInfoRetry = ms;
        if (name == "client") settings.devicePipes.clientTimeout = ms;
        if (name == "accept") settings.devicePipes.acceptRetryDelay = ms;
        if (name == "tick") settings.service.checkThread.tick = ms;
        if (name == "notice") settings.service.notices.deadline = ms;
        if (name == "logpoll") settings.service.deviceTasks.logWaitPoll = ms;
        if (name == "logquiet") settings.service.deviceTasks.logWaitQuiet = ms;
        if (name == "loglimit") settings.service.deviceTasks.logWaitLimit = ms;
        if (name == "busyretry") settings.service.busyPorts.firstPause = ms;
        if (name == "busymax") settings.service.busyPorts.longestPause = ms;
        if (name == "busylimit") settings.service.busyPorts.giveUpAfter = ms;
        if (name == "assign") settings.assignRetry = ms;
        if (name == "window") settings.windowAnswerLimit = ms;
    }
    // Copied after the loop because the pairs may come in any order: "logpoll=20" lands in
    // service.deviceTasks and reaches the device pipes only here.
    settings.devicePipes.deviceTasks = settings.service.deviceTasks;
    // The utility pipe has no names of its own: "client=500" gives it and the device pipes 500 ms
    // alike.
    settings.utilityPipe.clientTimeout = settings.devicePipes.clientTimeout;
    settings.utilityPipe.acceptRetryDelay = settings.devicePipes.acceptRetryDelay;
    return settings;
}

AgentSettings AgentSettings::FromEnvironment() {
    const char* text = std::getenv("KELM_AGENT_TIMING");
    // getenv gives null for an unset variable, and a string_view must not be made from a null
    // pointer.
    return Parse(text ? text : "");
}

}  // namespace Zuv::Service
