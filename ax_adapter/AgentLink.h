// The control's road to the agent: whether its window is there, a message
// posted to it, and the device query over its pipe.
#pragma once

#include <cstdint>
#include <string>

#include "ax_adapter/DirectLinkTiming.h"
#include "device_link/Records.h"

namespace AxPraxo {

inline constexpr const char* kAgentWindowClass = "AgentZUVWindow";
inline constexpr uint32_t WM_FIRMWARE_CACHING = 2123;
// The reply buffer of a pipe call.
inline constexpr size_t kPipeReplyLimit = 2048;

// True when a live window of this class is there.
bool IsWindowPresent(const std::string& windowClass);
// Delivers `message` with `wParam` (and no data for a zero lParam) to the
// window of that class; false when there is none or it did not take it.
bool PostAgentMessage(const std::string& windowClass, uint32_t message, uint32_t wParam,
                      Milliseconds timeout);
// One request/reply exchange on the pipe; false when it did not complete
// (no server, no reply, a reply over 2048 bytes, the time passed).
bool CallPipe(const std::string& pipeName, const std::string& request, std::string& reply,
              Milliseconds timeout);
// Asks the agent for the device on `portName` (its first device for an empty
// name); true with the record when the reply holds more than 48 bytes.
bool QueryAgent(const std::string& portName, PF_DeviceInfo& out, Milliseconds timeout);

}  // namespace AxPraxo
