// A client that connects to a pipe and then sends nothing, as a stuck or
// hostile program would; it stays connected until it goes out of scope.
#pragma once

#include <string>

#include "platform/UniqueFd.h"

namespace e2e {

// The connected socket; an invalid one when nobody serves the pipe.
platform::UniqueFd ConnectSilently(const std::string& pipe);

}  // namespace e2e
