// Named pipes: request/reply message exchanges between the processes of one
// user. A pipe is a stream socket named NAME in the runtime folder; each
// message travels as a u32 little-endian length followed by its bytes, so
// message boundaries survive and an empty message is not the same as none.
// Only this user and root may talk on a pipe: the socket is mode 0600 in the
// 0700 runtime folder, and both ends check the other's uid.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Clock.h"
#include "platform/Event.h"
#include "platform/IncomingMessages.h"
#include "platform/UniqueFd.h"

namespace platform {

// The socket path of pipe `name` in the runtime folder. Throws
// std::invalid_argument when the name is not a plain file name.
std::filesystem::path PipePath(const std::string& name);

// Whether a peer with this uid may use our pipes: ourselves or root.
bool IsTrustedPeerUid(uid_t uid);

enum class PipeIo {
    Ok,
    Closed,    // the peer ended the connection before a message began
    TooLarge,  // the announced length is over the reader's limit; nothing kept
    Stopped,   // a stop item fired
    TimedOut,
    Failed,  // broken connection or truncated message
};

class PipeServer {
public:
    PipeServer();
    ~PipeServer();
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;

    // Starts serving pipe `name`. A socket file left behind by a server that
    // ended is replaced; a name still served by a live server is not taken
    // (false). On failure Error() says why.
    bool Create(const std::string& name);
    bool IsOpen() const { return listenFd_ >= 0; }
    bool HasClient() const { return clientFd_ >= 0; }
    const std::string& Error() const { return error_; }

    enum class AcceptStatus { Connected, Stopped, Refused, Failed };
    struct AcceptResult {
        AcceptStatus status;
        int stopIndex = -1;  // with Stopped: which stop item fired
        uid_t peerUid = 0;   // with Refused: who tried
        pid_t peerPid = 0;
    };
    // Drops the current client and waits for the next one. A waiting client
    // is taken before the stop items are looked at. A client of another user
    // is disconnected and reported as Refused; the caller logs it and waits again.
    AcceptResult Accept(std::span<const Waitable> stops);

    // Reads one whole message of the current client, at most `limit` bytes.
    PipeIo ReadMessage(std::string& message, size_t limit, std::span<const Waitable> stops,
                       Milliseconds timeout = kInfinite);

    enum class RequestStatus { Request, Stopped, Refused, TooLarge, TimedOut, Failed };
    struct RequestResult {
        RequestStatus status;
        int stopIndex = -1;  // with Stopped: which stop item fired
        uid_t peerUid = 0;   // with Refused: who tried
        pid_t peerPid = 0;
    };
    // Serves many clients at once: drops the current client, then takes new
    // clients and reads from all of them as their bytes come, until one
    // client's whole request (at most `limit` bytes) has arrived; that client
    // becomes the current one, to be answered with WriteMessage. A client
    // whose request is not whole within `clientTimeout` of its connection is
    // dropped, so a silent or slow client delays no other. Each refused,
    // oversized or timed-out client is reported by one call of its own (the
    // caller logs it and calls again); a client that hangs up is dropped
    // quietly. The stop items are looked at before new clients.
    RequestResult NextRequest(std::string& message, size_t limit, Milliseconds clientTimeout,
                              std::span<const Waitable> stops);
    // Writes one message (an empty one included) to the current client.
    PipeIo WriteMessage(std::string_view message, std::span<const Waitable> stops,
                        Milliseconds timeout = kInfinite);

    void Disconnect();
    // Stops serving and removes the socket file (unless another server has
    // since taken the name).
    void Close();

private:
    // Takes one waiting client into `incoming_`; Refused or Failed as NextRequest reports them.
    std::optional<RequestResult> TakeClient(Milliseconds clientTimeout);

    int listenFd_ = -1;
    int clientFd_ = -1;
    IncomingMessages incoming_;
    UniqueFd dropped_;
    std::filesystem::path path_;
    dev_t fileDev_ = 0;
    ino_t fileIno_ = 0;
    std::string error_;
};

enum class PipeCall {
    Reply,          // the server answered with a message (possibly empty)
    NoReply,        // the server read the request and ended without a message
    NoServer,       // nobody serves the name
    ReplyTooLarge,  // the answer was longer than the caller's limit; nothing kept
    Refused,        // the server runs as another user
    TimedOut,       // busy, or the exchange did not finish within the time-out
    Stopped,
    Failed,
};

// One client transaction: connects to pipe `name` (retrying while the server
// is busy), sends `request` as one message and reads the one answer into
// `reply` (emptied first). The whole exchange must finish within `timeout`;
// `stop`, when given, ends it at once.
PipeCall CallPipe(const std::string& name, std::string_view request, std::string& reply,
                  size_t replyLimit, Milliseconds timeout, Event* stop = nullptr);

// Whether anybody serves pipe `name`: connects and hangs up at once, sending
// nothing, which a server drops without a word. False only when nobody
// listens there (no socket, or one its server left behind); a full queue
// or any other failure counts as served.
bool PipeHasServer(const std::string& name);

}  // namespace platform
