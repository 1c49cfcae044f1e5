// Test support of the update-server client tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "update/server_client/tests/ServerClientTesting.h"

namespace testing_support {
namespace {

// A socket bound to a free loopback port, listening when asked to.
int BindLoopback(int& port, bool listening) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0 from the zero-initialised address, which asks the kernel to pick a free
    // one.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        (listening && listen(fd, 16) != 0)) {
        // Nothing owns the descriptor yet, so it is closed before the throw.
        close(fd);
        throw std::runtime_error("bind/listen");
    }
    // Reads back the port the kernel chose; it arrives in network byte order.
    socklen_t size = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    return fd;
}

// Reads one request: the header block, then as many body bytes as announced.
std::string ReadRequest(int fd) {
    std::string data;
    char buffer[4096];
    // npos means that the end of the headers has not been seen yet.
    size_t expected = std::string::npos;
    for (;;) {
        // Tested before recv, because a client that has sent its whole request may keep the
        // connection open and another read would block.
        if (expected != std::string::npos && data.size() >= expected) break;
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        data.append(buffer, static_cast<size_t>(n));
        // Searches all the data so far, since the blank line can be split between two reads.
        size_t end = data.find("\r\n\r\n");
        if (expected == std::string::npos && end != std::string::npos) {
            size_t length = 0;
            size_t at = data.find("Content-Length: ");
            // 16 is the length of "Content-Length: ", and stoul stops at the line end. With the
            // blank line at offset 120 and a length of 40, 120 + 4 + 40 = 164 bytes are expected.
            if (at != std::string::npos && at < end) length = std::stoul(data.substr(at + 16));
            expected = end + 4 + length;
        }
    }
    return data;
}

}  // namespace

ShortTimings::ShortTimings(Zuv::Service::HttpTimings timings)
    : saved_(Zuv::Service::CurrentHttpTimings()) {
    Zuv::Service::SetHttpTimings(timings);
}

ShortTimings::~ShortTimings() { Zuv::Service::SetHttpTimings(saved_); }

Zuv::Service::HttpTimings ShortTimings::Fast() {
    Zuv::Service::HttpTimings timings;
    timings.connect = std::chrono::milliseconds(2000);
    timings.stall = std::chrono::milliseconds(2000);
    timings.retryGiveUp = std::chrono::milliseconds(300);
    timings.retryPause = std::chrono::milliseconds(10);
    return timings;
}

// The socket listens before the thread starts, so a client can connect as soon as the constructor
// returns.
RawHttpPeer::RawHttpPeer(std::string reply) : reply_(std::move(reply)) {
    listener_ = BindLoopback(port_, true);
    thread_ = std::thread([this] { Serve(); });
}

// The thread must be joined before the listener closes, because Serve still polls that descriptor.
RawHttpPeer::~RawHttpPeer() {
    stop_ = true;
    thread_.join();
    close(listener_);
}

std::vector<std::string> RawHttpPeer::Requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

void RawHttpPeer::Serve() {
    while (!stop_) {
        pollfd waiting{listener_, POLLIN, 0};
        // The 20 ms limit lets the loop notice stop_ when no client connects.
        if (poll(&waiting, 1, 20) <= 0) continue;
        int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::string request = ReadRequest(client);
        {
            // Recorded before the reply goes out, so a test that has its reply also finds the
            // request.
            std::lock_guard guard(lock_);
            requests_.push_back(request);
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test process.
        send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        shutdown(client, SHUT_RDWR);
        close(client);
    }
}

RefusingPort::RefusingPort() : fd_(BindLoopback(port_, false)) {}

RefusingPort::~RefusingPort() { close(fd_); }

}  // namespace testing_support
