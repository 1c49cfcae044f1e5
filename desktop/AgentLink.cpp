/*
 * Requests go through Call, which makes one pipe exchange and turns its result into an AgentCall;
 * the public methods differ only in request and reply limit. AgentIsThere sends nothing and only
 * looks for a server.
 */
#include "desktop/AgentLink.h"

#include "platform/NamedPipe.h"
#include "shared_messages/AgentRequests.h"

namespace NvxUpdate {

bool CAgentLink::SendAgentCommand(const std::string& request, std::string& reply) const {
    return Call(request, reply, settings_.replyLimit) == AgentCall::Answered;
}

AgentCall CAgentLink::SendDeviceListRequest(std::string& reply) const {
    return Call(Zuv::Service::kGetAllDevInfoRequest, reply, settings_.deviceListLimit);
}

AgentCall CAgentLink::AgentAnswers() const {
    std::string reply;
    return Call(Zuv::Service::kGetOptionsRequest, reply, settings_.replyLimit);
}

bool CAgentLink::AgentIsThere() const {
    if (platform::PipeHasServer(settings_.pipe)) return true;
    if (onNoAgent_) onNoAgent_();
    return false;
}

AgentCall CAgentLink::Call(const std::string& request, std::string& reply, size_t limit) const {
    const platform::PipeCall result =
        platform::CallPipe(settings_.pipe, request, reply, limit, settings_.deadline);
    if (result == platform::PipeCall::Reply) return AgentCall::Answered;
    reply.clear();
    // Only a pipe without a server is told to the handler. A busy or silent agent is still there
    // and counts as Failed.
    if (result != platform::PipeCall::NoServer) return AgentCall::Failed;
    if (onNoAgent_) onNoAgent_();
    return AgentCall::NoAgent;
}

}  // namespace NvxUpdate
