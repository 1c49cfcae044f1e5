/*
 * Puts the platform's endpoint and pipe outcomes into the terms the control decides by.
 * IsWindowPresent and PostAgentMessage reduce them to yes or no. QueryAgent keeps an agent that
 * answered without a device apart from one that did not answer, since after silence the caller
 * reads the device itself.
 */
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

AgentAnswer QueryAgent(const std::string& portName, PF_DeviceInfo& out, Milliseconds timeout) {
    std::string reply;
    switch (platform::CallPipe(Zuv::Service::kDeviceQueryPipeName, portName, reply, kPipeReplyLimit,
                               timeout)) {
        case platform::PipeCall::Reply:
            break;
        case platform::PipeCall::NoReply:  // the agent's way of saying "no such device"
        case platform::PipeCall::ReplyTooLarge:
            return AgentAnswer::NoDevice;
        default:
            return AgentAnswer::NotAnswering;
    }
    const auto info = DeviceInfoFromBlock(
        std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
    // A reply of 48 bytes or fewer holds no record; `out` keeps its old value on this path.
    if (!info) return AgentAnswer::NoDevice;
    out = *info;
    return AgentAnswer::Device;
}

}  // namespace AxPraxo
