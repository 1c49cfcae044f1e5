// Every wait of the agent program in one place. The defaults are what real
// devices and a real utility need; tests and the demo shorten them through
// KELM_AGENT_TIMING, as "name=ms" pairs (e.g. "settle=5,uin=3000"):
//   settle, restart, retry, erase  the device adapter's restart settle, restart
//                                  answer limit, query retry pause, erase pause
//   uin, query, queryretry         the UIN pipe's answer limit, the device-query
//                                  pipe's limit and its retry
//   client, accept                 every pipe's client time-out and accept back-off
//   tick                           the daily check's tick
//   notice                         a notification's whole transaction
//   logpoll, logquiet, loglimit    the wait for a device's log after an update
//   busyretry, busymax, busylimit  a port another program holds: the first and
//                                  the longest pause between tries, and when
//                                  the tries end
//   assign                         how often a watcher that does not assign COM
//                                  numbers asks again
//   window                         how long a window message waits for the loop
#pragma once

#include <chrono>
#include <string_view>

#include "agent/commands/UtilityCommands.h"
#include "agent/device/AdapterTiming.h"
#include "agent/pipes/DevicePipes.h"
#include "agent/service/ServiceAdapter.h"

namespace Zuv::Service {

struct AgentSettings {
    ServiceSettings service;
    Nvx::Hw::AdapterTiming adapter;
    DevicePipeSettings devicePipes;
    UtilityPipeSettings utilityPipe;
    std::chrono::milliseconds assignRetry{5000};
    // A window message is answered once the loop has handled it, or after this.
    std::chrono::milliseconds windowAnswerLimit{5000};

    // The defaults, changed by the pairs in `text`; unknown names are ignored.
    static AgentSettings Parse(std::string_view text);
    // The defaults, changed by KELM_AGENT_TIMING.
    static AgentSettings FromEnvironment();
};

}  // namespace Zuv::Service
