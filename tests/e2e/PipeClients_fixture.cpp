#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <thread>

#include "platform/NamedPipe.h"
#include "tests/e2e/PipeClients.h"

namespace e2e {

platform::UniqueFd ConnectSilently(const std::string& pipe) {
    platform::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = platform::PipePath(pipe).string();
    if (client.get() < 0 || path.size() >= sizeof address.sun_path) return platform::UniqueFd();
    std::memcpy(address.sun_path, path.c_str(), path.size());
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return platform::UniqueFd();
    return client;
}

bool WaitUntilServed(const std::string& pipe, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The probe leaves at once; the server reads the end and takes the next client.
    while (ConnectSilently(pipe).get() < 0) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace e2e
