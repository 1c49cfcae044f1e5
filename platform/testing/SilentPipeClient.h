// A bare client of a pipe, for tests that play a stuck or hostile program: it
// connects and then says nothing unless the test writes to it.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>

#include "platform/NamedPipe.h"
#include "platform/UniqueFd.h"

namespace platform::testing {

// The connected socket, which stays connected until it goes out of scope;
// an invalid one when nobody serves the pipe.
inline UniqueFd ConnectSilently(const std::string& pipe) {
    UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = PipePath(pipe).string();
    if (client.get() < 0 || path.size() >= sizeof address.sun_path) return UniqueFd();
    std::memcpy(address.sun_path, path.c_str(), path.size());
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return UniqueFd();
    return client;
}

}  // namespace platform::testing
