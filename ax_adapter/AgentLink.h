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
// A message a window answers without doing anything: whether it answers at
// all tells a live agent from a hung one.
inline constexpr uint32_t WM_NULL = 0;
// The reply buffer of a pipe call.
inline constexpr size_t kPipeReplyLimit = 2048;

// True when a live window of this class is there.
bool IsWindowPresent(const std::string& windowClass);
// Delivers `message` with `wParam` (and no data for a zero lParam) to the
// window of that class; false when there is none or it did not take it.
bool PostAgentMessage(const std::string& windowClass, uint32_t message, uint32_t wParam,
                      Milliseconds timeout);
enum class AgentAnswer {
    Device,        // a record of more than 48 bytes
    NoDevice,      // an answer without a record
    NotAnswering,  // no answer in time, or nobody serves the pipe
};
// Asks the agent for the device on `portName` (its first device for an empty
// name); the record comes with Device.
AgentAnswer QueryAgent(const std::string& portName, PF_DeviceInfo& out, Milliseconds timeout);

}  // namespace AxPraxo
