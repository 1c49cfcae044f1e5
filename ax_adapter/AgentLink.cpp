#include "ax_adapter/AgentLink.h"

#include <span>

#include "ax_adapter/DeviceLink.h"
#include "platform/Endpoint.h"
#include "platform/NamedPipe.h"
#include "shared_messages/PipeNames.h"

namespace AxPraxo {

bool IsWindowPresent(const std::string& windowClass) {
    return platform::EndpointServed(windowClass);
}

bool PostAgentMessage(const std::string& windowClass, uint32_t message, uint32_t wParam,
                      Milliseconds timeout) {
    const platform::SendResult result =
        platform::SendToEndpoint(windowClass, message, wParam, {}, timeout);
    return result.status == platform::SendResult::Status::Answered;
}

bool CallPipe(const std::string& pipeName, const std::string& request, std::string& reply,
              Milliseconds timeout) {
    reply.clear();
    return platform::CallPipe(pipeName, request, reply, kPipeReplyLimit, timeout) ==
           platform::PipeCall::Reply;
}

bool QueryAgent(const std::string& portName, PF_DeviceInfo& out, Milliseconds timeout) {
    std::string reply;
    if (!CallPipe(Zuv::Service::kDeviceQueryPipeName, portName, reply, timeout)) return false;
    const auto info = DeviceInfoFromBlock(
        std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
    if (!info) return false;
    out = *info;
    return true;
}

}  // namespace AxPraxo
