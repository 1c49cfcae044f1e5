// Endpoints: what stands in for a window that other processes find by its
// title and send a message to. A server binds a local socket named after the
// title in the runtime folder; a client finds it by the title, sends one
// message (a message code, a parameter word and a block of bytes) and waits
// for the one-word answer, much as a blocking send to a window would.
//
// Only processes of the same user (or root) are served and answered: the
// runtime folder is private, the socket is 0600 and both ends check the
// peer's credentials.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Event.h"
#include "platform/IncomingMessages.h"

namespace platform {

// Message code of a block of data handed to a window (the log record road).
inline constexpr std::uint32_t kCopyDataMessage = 0x004A;

struct EndpointMessage {
    std::uint32_t message = 0;
    std::uint32_t parameter = 0;
    std::vector<std::uint8_t> data;
};

// On the socket a message is, all little-endian: message u32, parameter u32,
// data length u32, then the data; the answer is one u32.

// The socket path in the runtime folder that serves `title`; nullopt for a title that cannot name
// an endpoint (empty, "." or "..", holding "/" or NUL, or too long for a socket).
std::optional<std::filesystem::path> EndpointPath(std::string_view title);

struct SendResult {
    enum class Status {
        NoEndpoint,  // nobody serves the title (no socket, or a stale one)
        NoAnswer,    // found, but it refused, hung up, or did not answer in time
        Answered,
    };
    Status status = Status::NoEndpoint;
    std::uint32_t answer = 0;  // valid when Answered
};

// Sends one message to the endpoint serving `title` and waits at most
// `timeout` in all (connecting, writing and waiting for the answer).
SendResult SendToEndpoint(std::string_view title, std::uint32_t message, std::uint32_t parameter,
                          std::span<const std::uint8_t> data, Milliseconds timeout);

// Whether a live server serves `title` now (a window found by its class), without sending anything.
bool EndpointServed(std::string_view title);

class EndpointServer {
public:
    // The answer to one message, or nullopt to leave it unanswered: the
    // connection is then held open without a reply until the sender gives up,
    // as a window that never returns from the message would.
    using Handler = std::function<std::optional<std::uint32_t>(const EndpointMessage&)>;

    struct Options {
        // How long one sender may take to deliver its whole message.
        Milliseconds receiveTimeout{5000};
        // Largest data block accepted; a larger one is refused unread. The
        // memory taken follows the bytes that came, not the length announced.
        std::uint32_t maxDataLength = 256u << 20;
        // Told of refused peers and broken messages; silent when empty.
        std::function<void(const std::string&)> report;
        // A message whose sender has already hung up (it gave up waiting for
        // the answer) is dropped unhandled: such a sender has dealt with it
        // some other way, and handling it as well would do the work twice.
        bool dropAbandoned = false;
    };

    // Binds the socket for `title`. A stale socket left by a dead server is
    // replaced; throws std::runtime_error when the title is invalid or
    // another live server already serves it.
    EndpointServer(std::string_view title, Options options);
    explicit EndpointServer(std::string_view title) : EndpointServer(title, Options{}) {}
    ~EndpointServer();  // removes the socket
    EndpointServer(const EndpointServer&) = delete;
    EndpointServer& operator=(const EndpointServer&) = delete;

    // Serves messages on the calling thread until `stop` is set: the handler
    // takes them one at a time, while the senders are read all at once as
    // their bytes come, so that a silent or slow sender delays no other.
    // False when the wait itself fails.
    bool Run(Event& stop, const Handler& handler);

    const std::filesystem::path& Path() const { return path_; }

private:
    void _accept();
    void _serve(IncomingMessages::Outcome outcome, const Handler& handler);
    void _report(const std::string& text) const;

    std::filesystem::path path_;
    Options options_;
    int listenFd_ = -1;
    IncomingMessages incoming_;
    std::vector<int> unanswered_;  // held until their senders hang up
};

}  // namespace platform
