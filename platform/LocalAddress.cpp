// Host-name lookup for the local IPv4 address.
#include "platform/LocalAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

namespace platform {

std::optional<std::string> LocalIPv4Address() {
    // gethostname may cut a long name without ending it; the last byte is kept out of its reach
    // and stays zero.
    char host[256] = {};
    if (gethostname(host, sizeof(host) - 1) != 0) return std::nullopt;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &result) != 0 || result == nullptr) return std::nullopt;

    std::optional<std::string> address;
    // The cast holds because the hints admit only AF_INET results. It points into the list, so the
    // list is freed after the conversion.
    const auto* in = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) != nullptr) address = text;
    freeaddrinfo(result);
    return address;
}

}  // namespace platform
