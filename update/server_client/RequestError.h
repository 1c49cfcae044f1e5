// The failure record of one update-server request.
#pragma once

#include <cstdint>
#include <string>

namespace Zuv::Service {

// Filled only when a request fails: the HTTP status (400-599) with its table
// text, or the transport's error number with the transport's own message.
struct request_error {
    uint32_t code = 0;
    std::wstring message;
};

}  // namespace Zuv::Service
