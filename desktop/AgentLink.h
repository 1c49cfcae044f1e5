// The utility's command link to the agent: one request message on the
// agent's command pipe and one reply message back, in a single call that
// never takes longer than its deadline, whatever the agent does. A call
// that finds nobody serving the pipe (no agent runs) is told to the
// handler set for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "shared_messages/PipeNames.h"

namespace NvxUpdate {

struct AgentLinkSettings {
    std::string pipe = Zuv::Service::kUtilityCommandPipeName;
    // The whole exchange: waiting for the pipe, the request and the reply.
    std::chrono::milliseconds deadline{5000};
    // Replies longer than this fail the call.
    size_t replyLimit = 2048;
    // The device list grows with the devices attached, so its reply may be longer.
    size_t deviceListLimit = 64 * 1024;
};

// How a call ended: answered; no agent serving the pipe; or another failure
// (an agent that is busy or silent, a reply over the limit).
enum class AgentCall { Answered, NoAgent, Failed };

class CAgentLink {
public:
    using NoAgentHandler = std::function<void()>;

    explicit CAgentLink(AgentLinkSettings settings = {}) : settings_(std::move(settings)) {}

    // Called, on the calling thread, after every call that found no agent.
    void OnNoAgent(NoAgentHandler handler) { onNoAgent_ = std::move(handler); }

    // Sends `request` (an empty one as a zero-length message) and takes the
    // reply into `reply`, emptied first. True when the agent answered within
    // the deadline and the limit; on any failure the reply stays empty.
    bool SendAgentCommand(const std::string& request, std::string& reply) const;
    // The device list, with its own reply limit.
    AgentCall SendDeviceListRequest(std::string& reply) const;
    // Whether the agent answers a command now: a cheap one, its reply dropped.
    AgentCall AgentAnswers() const;
    // Whether an agent serves the command pipe, asked without a request; an
    // agent found gone is told to the handler as after a call.
    bool AgentIsThere() const;

    const AgentLinkSettings& Settings() const { return settings_; }

private:
    AgentCall Call(const std::string& request, std::string& reply, size_t limit) const;

    AgentLinkSettings settings_;
    NoAgentHandler onNoAgent_;
};

}  // namespace NvxUpdate
