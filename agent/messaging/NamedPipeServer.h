// The server end of one of the system's pipes, served by one thread: the
// requests of all connected clients are read side by side, and each whole
// request is answered in turn, so a client that connects and stays silent
// (or sends half a request) holds no other.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "agent/messaging/TaskQueue.h"
#include "platform/NamedPipe.h"

namespace Zuv::Service {

class CNamedPipeServer {
public:
    static constexpr size_t kDefaultRequestLimit = 16u << 20;
    static constexpr std::chrono::milliseconds kDefaultAcceptRetryDelay{500};
    static constexpr std::chrono::milliseconds kDefaultClientTimeout{5000};

    // clientTimeout bounds the time a client may take to send its whole
    // request, and each write of a reply.
    explicit CNamedPipeServer(size_t requestLimit = kDefaultRequestLimit,
                              std::chrono::milliseconds acceptRetryDelay = kDefaultAcceptRetryDelay,
                              std::chrono::milliseconds clientTimeout = kDefaultClientTimeout)
        : requestLimit_(requestLimit),
          acceptRetryDelay_(acceptRetryDelay),
          clientTimeout_(clientTimeout) {}

    // Starts serving pipe `name`; false (logged) when the name is empty or
    // already served by a live server, or the pipe cannot be made.
    bool Create(const std::string& name);
    // Drops the previous client and waits until some client's whole request
    // has arrived. True with that client; false when a stop handle ended the
    // wait (index = its position in `stops`) or the pipe failed (index -1).
    // Clients of other users, requests over the limit and clients too slow to
    // send theirs are dropped and logged, and the wait goes on. A failed accept is logged
    // once until a client is accepted again, and answered only after the
    // retry delay (or a stop, which sets the index), so that a caller that
    // simply waits again does not spin while the failure lasts.
    bool WaitForClient(const StopHandles& stops, int& index);
    // Hands over the request of the client WaitForClient found; false when
    // there is none.
    bool ReadRequest(std::string& request);
    // Writes the reply as one message. An empty reply writes nothing, so the
    // client sees no answer at all; true then as well.
    bool WriteReply(const std::string& reply, const StopHandles& stops = {});
    void Close();

    bool IsOpen() const { return pipe_.IsOpen(); }
    bool IsConnected() const { return pipe_.HasClient(); }

private:
    const size_t requestLimit_;
    const std::chrono::milliseconds acceptRetryDelay_;
    const std::chrono::milliseconds clientTimeout_;
    bool acceptFailing_ = false;
    std::string name_;
    std::string request_;
    platform::PipeServer pipe_;
};

}  // namespace Zuv::Service
