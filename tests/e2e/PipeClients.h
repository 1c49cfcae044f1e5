// Raw clients of the agent's pipes for what the request/reply call cannot
// do: connect and then say nothing, as a stuck or hostile program would;
// send a request and only later read its answer, so that a test acts in
// between; and wait until a pipe is served at all.
#pragma once

#include <chrono>
#include <string>

#include "platform/UniqueFd.h"
#include "platform/testing/SilentPipeClient.h"

namespace e2e {

using platform::testing::ConnectSilently;

// Connects and sends `request` as one message; the socket to read the answer
// from with ReadAnswer, an invalid one when the request could not be sent.
platform::UniqueFd SendRequest(const std::string& pipe, const std::string& request);

// The one answer message on `socket`; false when the pipe ends without one
// or `limit` passes first.
bool ReadAnswer(int socket, std::string& answer, std::chrono::milliseconds limit);

// The agent answers its command pipe before it serves its device pipes:
// waits until `pipe` takes connections. False when the limit passes first.
bool WaitUntilServed(const std::string& pipe,
                     std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace e2e
