// The pipes between the agent and its clients; both ends take the names from here.
#pragma once

#include <cstddef>

namespace Zuv::Service {

// The utility's commands to the agent, each answered by one reply.
inline constexpr char kUtilityCommandPipeName[] = "ws-kelm-nvx01";
// The largest request the agent reads there; a longer one is refused unread.
inline constexpr std::size_t kUtilityCommandRequestLimit = 64 * 1024;
// The agent's notifications, served by the utility.
inline constexpr char kNoticePipeName[] = "ws-kelm-nvx02";
// A request passed on to the device with a given UIN.
inline constexpr char kUinPipeName[] = "kelm-nvx-input";
// The record of the device on a port, for the browser component.
inline constexpr char kDeviceQueryPipeName[] = "kelm-nvx-praxo";

}  // namespace Zuv::Service
