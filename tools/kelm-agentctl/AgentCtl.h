// kelm-agentctl's work: turning a command line into the request the desktop
// utility would send on the agent's command pipe, sending it and printing the
// reply, and serving the utility's notice pipe to print what the agent tells.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/Event.h"
#include "shared_messages/PipeNames.h"

namespace kelm::agentctl {

extern const char* const kUsage;

// Exit statuses of the program.
enum ExitStatus : int {
    kOk = 0,          // the agent answered (the reply is printed), or listening ended
    kNoReply = 1,     // the agent read the request and answered nothing
    kUsageError = 2,  // the command line is wrong
    kNoAgent = 3,     // the agent is not running, did not answer in time, or the exchange failed
    kRefused = 4,  // the agent answered "<error/>": no such command, or one it could not carry out
    kRequestTooLarge = 5,  // the request is longer than the agent reads; nothing was sent
    kReplyTooLarge = 6,    // the reply is longer than the reply limit; nothing is printed
};

// The request text for `args` (the command and its arguments, without the
// program name); nothing, with `error` set, when they are wrong. Values are
// escaped by the request builders, so an argument can never add markup;
// "raw" sends its text as it stands.
std::optional<std::string> BuildRequest(const std::vector<std::string>& args, std::string& error);

struct SendSettings {
    std::string pipe = Zuv::Service::kUtilityCommandPipeName;
    // The whole exchange; the agent answers at once, it never waits for the work.
    std::chrono::milliseconds deadline{5000};
    // The device list grows with the devices attached.
    size_t replyLimit = 1u << 20;
    size_t requestLimit = Zuv::Service::kUtilityCommandRequestLimit;
};

// Sends `request`, prints the reply on `out` (ending in a line feed) and
// what went wrong on `err`; returns the exit status.
int SendCommand(const std::string& request, std::ostream& out, std::ostream& err,
                const SendSettings& settings = {});

// Serves the utility's notice pipe until `stop` is set and prints each
// notification on `out` as it arrives, one a line, flushed at once. Returns
// kOk when stopped, kNoAgent when the pipe cannot be served (another
// listener, such as the utility, holds it).
int Listen(platform::Event& stop, std::ostream& out, std::ostream& err);

}  // namespace kelm::agentctl
