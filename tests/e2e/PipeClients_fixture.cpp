#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <thread>

#include "platform/NamedPipe.h"
#include "tests/e2e/PipeClients.h"

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// The agent's answers are short; a longer announced length is a broken pipe.
constexpr uint32_t kAnswerLimit = 64 * 1024;

// Reads exactly `size` bytes unless the peer ends, an error comes or `end` passes.
bool ReadExactly(int socket, char* buffer, size_t size, Clock::time_point end) {
    while (size > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{socket, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return false;
        const ssize_t got = ::recv(socket, buffer, size, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        buffer += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

platform::UniqueFd SendRequest(const std::string& pipe, const std::string& request) {
    platform::UniqueFd client = ConnectSilently(pipe);
    if (client.get() < 0) return client;
    // A message is its length as a u32, little-endian, then its bytes.
    std::string message(4, '\0');
    for (size_t i = 0; i < 4; ++i) message[i] = static_cast<char>(request.size() >> (8 * i));
    message += request;
    for (size_t sent = 0; sent < message.size();) {
        const ssize_t wrote =
            ::send(client.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return platform::UniqueFd();
        sent += static_cast<size_t>(wrote);
    }
    return client;
}

bool ReadAnswer(int socket, std::string& answer, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    unsigned char header[4];
    if (!ReadExactly(socket, reinterpret_cast<char*>(header), sizeof header, end)) return false;
    uint32_t length = 0;
    for (size_t i = 0; i < 4; ++i) length |= static_cast<uint32_t>(header[i]) << (8 * i);
    if (length > kAnswerLimit) return false;
    answer.assign(length, '\0');
    return ReadExactly(socket, answer.data(), answer.size(), end);
}

bool WaitUntilServed(const std::string& pipe, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    // The probe leaves at once; the server reads the end and takes the next client.
    while (ConnectSilently(pipe).get() < 0) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace e2e
