/*
 * Carries messages between processes over Unix stream sockets, each message framed by its length
 * in four little-endian bytes. Create binds a socket file in the runtime folder; after that a
 * server either takes one client at a time with Accept and ReadMessage, or calls NextRequest,
 * which reads many clients side by side and picks one whose request is whole. Both leave that
 * client in clientFd_ for WriteMessage, and the next Accept or NextRequest hangs up on it.
 * CallPipe is the other end: connect, check the peer, send one request, read one reply. Sockets
 * are non-blocking, so waits can end by a stop item or a deadline.
 */
#include "platform/NamedPipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/Clock.h"
#include "platform/RuntimeDir.h"
#include "platform/UniqueFd.h"

namespace platform {

namespace {

// Connections waiting to be accepted; when this queue is full, a non-blocking connect gets EAGAIN,
// which CallPipe answers with another try.
constexpr int kBacklog = 255;
// Clients whose requests are read at the same time, as many as a named pipe's instances.
constexpr size_t kMaxIncoming = 255;
constexpr size_t kChunk = 4096;
// Pause between connection attempts while every slot of a busy server is taken.
constexpr Milliseconds kBusyRetryPause(20);

std::string Describe(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

// Fails when the path and its closing zero do not fit in sun_path: with 108 bytes there, as on
// Linux, 107 characters are the longest path.
bool MakeAddress(const std::filesystem::path& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// SO_PEERCRED gives the ids the kernel recorded for the other end, not something the peer states
// about itself.
bool PeerUid(int fd, uid_t& uid, pid_t& pid) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
    uid = credentials.uid;
    pid = credentials.pid;
    return true;
}

// Time left until a deadline, as WaitAny takes it.
class Deadline {
public:
    explicit Deadline(Milliseconds timeout) {
        // With kInfinite no end is stored: Remaining then stays kInfinite and Passed stays false.
        if (timeout != kInfinite) end_ = SteadyNow() + timeout;
    }
    Milliseconds Remaining() const {
        if (!end_) return kInfinite;
        // Cut down to whole milliseconds, so 1.9 ms left gives 1 and the last fraction gives 0. A
        // deadline long past gives 0 too, never a negative time.
        auto left = std::chrono::duration_cast<Milliseconds>(*end_ - SteadyNow());
        return left.count() > 0 ? left : Milliseconds(0);
    }
    bool Passed() const { return end_ && SteadyNow() >= *end_; }

private:
    std::optional<SteadyClock::time_point> end_;
};

enum class Ready { Yes, Stopped, TimedOut, Failed };

// Waits until `fd` is ready for `events`, a stop item fires or the deadline passes.
Ready WaitFd(int fd, short events, std::span<const Waitable> stops, const Deadline& deadline) {
    std::vector<Waitable> items(stops.begin(), stops.end());
    // `fd` goes last, so an index below stops.size() means a stop item: with two stops, 0 and 1
    // are stops and 2 is the descriptor.
    items.emplace_back(fd, events);
    int index = WaitAny(items, deadline.Remaining());
    if (index == kWaitTimeout) return Ready::TimedOut;
    if (index < 0) return Ready::Failed;
    return static_cast<size_t>(index) < stops.size() ? Ready::Stopped : Ready::Yes;
}

// For waits that did not end in Yes; callers test for that first, since Yes would come out as
// Failed here.
PipeIo FromReady(Ready ready) {
    switch (ready) {
        case Ready::Stopped:
            return PipeIo::Stopped;
        case Ready::TimedOut:
            return PipeIo::TimedOut;
        default:
            return PipeIo::Failed;
    }
}

// Sends first and waits only when the socket buffer is full, so stops and deadline are looked at
// only then. Size 0 sends nothing and is Ok.
PipeIo SendAll(int fd, const unsigned char* data, size_t size, std::span<const Waitable> stops,
               const Deadline& deadline) {
    while (size > 0) {
        // Without MSG_NOSIGNAL, writing to a peer that hung up would raise SIGPIPE, which by
        // default ends the process.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            Ready ready = WaitFd(fd, POLLOUT, stops, deadline);
            if (ready != Ready::Yes) return FromReady(ready);
            continue;
        }
        return PipeIo::Failed;
    }
    return PipeIo::Ok;
}

// Reads exactly `size` bytes. Closed only when the peer hung up in order before the
// first byte; a reset (the peer went away with our bytes unread) is a failure.
PipeIo ReceiveExact(int fd, unsigned char* data, size_t size, std::span<const Waitable> stops,
                    const Deadline& deadline) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::recv(fd, data + done, size - done, 0);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) return done == 0 ? PipeIo::Closed : PipeIo::Failed;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            Ready ready = WaitFd(fd, POLLIN, stops, deadline);
            if (ready != Ready::Yes) return FromReady(ready);
            continue;
        }
        return PipeIo::Failed;
    }
    return PipeIo::Ok;
}

// Header and data share one deadline. When a stop, time-out or failure ends the sending, part of
// the frame may already be out, so the connection cannot carry another message afterwards.
PipeIo WriteFramed(int fd, std::string_view message, std::span<const Waitable> stops,
                   const Deadline& deadline) {
    if (message.size() > UINT32_MAX) return PipeIo::TooLarge;
    const auto size = static_cast<uint32_t>(message.size());
    // Lowest byte first: a size of 300 is sent as 44, 1, 0, 0.
    const unsigned char header[4] = {
        static_cast<unsigned char>(size), static_cast<unsigned char>(size >> 8),
        static_cast<unsigned char>(size >> 16), static_cast<unsigned char>(size >> 24)};
    PipeIo io = SendAll(fd, header, sizeof header, stops, deadline);
    if (io != PipeIo::Ok) return io;
    return SendAll(fd, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                   stops, deadline);
}

PipeIo ReadFramed(int fd, std::string& message, size_t limit, std::span<const Waitable> stops,
                  const Deadline& deadline) {
    // `message` is filled only once the whole body is in, so on any other result the caller finds
    // it empty.
    message.clear();
    unsigned char header[4];
    PipeIo io = ReceiveExact(fd, header, sizeof header, stops, deadline);
    if (io != PipeIo::Ok) return io;
    // The top byte is widened before its shift, because 128 or more shifted by 24 would run into
    // the sign bit of an int.
    const size_t size =
        header[0] | (header[1] << 8) | (header[2] << 16) | (size_t{header[3]} << 24);
    // The body stays unread in the socket, so no further message can be read from this connection.
    if (size > limit) return PipeIo::TooLarge;
    // Grown chunk by chunk, so that the memory used follows the bytes that really came.
    std::string body;
    while (body.size() < size) {
        const size_t offset = body.size();
        const size_t chunk = std::min(kChunk, size - offset);
        body.resize(offset + chunk);
        io = ReceiveExact(fd, reinterpret_cast<unsigned char*>(body.data() + offset), chunk, stops,
                          deadline);
        // ReceiveExact says Closed when the peer hangs up before the first byte of a chunk. With
        // the header already in, that is a message cut short, not an orderly end.
        if (io == PipeIo::Closed) io = PipeIo::Failed;
        if (io != PipeIo::Ok) return io;
    }
    message = std::move(body);
    return PipeIo::Ok;
}

}  // namespace

// The name must be a single path component: a slash or ".." would lead out of the runtime folder,
// and a zero byte would cut the path short in the system calls. Throws otherwise, which the
// callers here turn into their own failure results.
std::filesystem::path PipePath(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        throw std::invalid_argument("not a pipe name: " + name);
    }
    return RuntimeDir() / name;
}

// Lets through the user this process runs as, and root. Both ends use it: the server on clients it
// accepts, CallPipe on the server it reached.
bool IsTrustedPeerUid(uid_t uid) { return uid == ::getuid() || uid == 0; }

// The header is nothing but the four length bytes that WriteFramed sends.
PipeServer::PipeServer() : incoming_(4, kMaxIncoming) {}

PipeServer::~PipeServer() { Close(); }

// Closes whatever this object served before. On failure the server stays closed and error_ holds
// the reason; the members are set only after the last step has worked.
bool PipeServer::Create(const std::string& name) {
    Close();
    error_.clear();
    std::filesystem::path path;
    try {
        path = PipePath(name);
    } catch (const std::exception& e) {
        error_ = e.what();
        return false;
    }
    sockaddr_un address;
    if (!MakeAddress(path, address)) {
        error_ = "pipe path too long: " + path.string();
        return false;
    }
    // Held until Create returns, so that probing, removing a stale file and binding are one step
    // for servers that take the same lock. Otherwise two of them could find the same stale file,
    // and the slower one would unlink the socket the faster one had just bound.
    FolderLock lock(path.parent_path());
    if (!lock.Held()) {
        error_ = Describe("cannot lock the runtime folder", errno);
        return false;
    }

    struct stat st {};
    // lstat does not follow a symbolic link, so a link under this name is turned down as not being
    // a socket.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error_ = path.string() + " exists and is not a socket";
            return false;
        }
        UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (probe.get() < 0) {
            error_ = Describe("socket", errno);
            return false;
        }
        // A connection, or EAGAIN from a full queue, shows a living listener. Only ECONNREFUSED
        // shows a socket file with nobody behind it; on other errors the file is left alone.
        if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
                0 ||
            errno == EAGAIN) {
            error_ = "pipe " + name + " is served by another process";
            return false;
        }
        if (errno != ECONNREFUSED) {
            error_ = Describe("cannot probe the existing pipe", errno);
            return false;
        }
        // Nobody listens: the file was left by a server that ended without closing.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            error_ = Describe("cannot remove the stale pipe", errno);
            return false;
        }
    }

    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) {
        error_ = Describe("socket", errno);
        return false;
    }
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error_ = Describe("bind", errno);
        return false;
    }
    // The mode is set before listen: until then connects are refused, so no client gets in under
    // the wider mode bind may have given the file. The lstat fetches the device and inode by which
    // Close knows the file again.
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(listener.get(), kBacklog) != 0 ||
        ::lstat(path.c_str(), &st) != 0) {
        // The text is made before unlink, which may change errno.
        error_ = Describe("cannot set up the pipe", errno);
        ::unlink(path.c_str());
        return false;
    }
    listenFd_ = listener.release();
    path_ = path;
    fileDev_ = st.st_dev;
    fileIno_ = st.st_ino;
    return true;
}

// Hangs up on the previous client, then blocks without a time limit until a client or a stop item
// comes. A refused client is closed here, and its ids go back to the caller.
PipeServer::AcceptResult PipeServer::Accept(std::span<const Waitable> stops) {
    Disconnect();
    if (listenFd_ < 0) return {AcceptStatus::Failed};
    std::vector<Waitable> items;
    items.emplace_back(listenFd_, POLLIN);
    items.insert(items.end(), stops.begin(), stops.end());
    for (;;) {
        int index = WaitAny(items, kInfinite);
        if (index < 0) return {AcceptStatus::Failed};
        // The listener has index 0 here and the stops follow, so index 1 is the caller's stop 0.
        if (index > 0) return {AcceptStatus::Stopped, index - 1};
        // The flags are given again because an accepted socket does not take them over from the
        // listener on Linux. A blocking one would hold up SendAll and ReceiveExact past their
        // deadline.
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // The client may have given up between the poll and the accept.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
                continue;
            error_ = Describe("accept", errno);
            return {AcceptStatus::Failed};
        }
        uid_t uid = 0;
        pid_t pid = 0;
        if (!PeerUid(fd, uid, pid) || !IsTrustedPeerUid(uid)) {
            ::close(fd);
            return {AcceptStatus::Refused, -1, uid, pid};
        }
        clientFd_ = fd;
        return {AcceptStatus::Connected};
    }
}

PipeIo PipeServer::ReadMessage(std::string& message, size_t limit, std::span<const Waitable> stops,
                               Milliseconds timeout) {
    message.clear();
    if (clientFd_ < 0) return PipeIo::Failed;
    // The time-out covers the whole message, header and data together, not each wait.
    return ReadFramed(clientFd_, message, limit, stops, Deadline(timeout));
}

PipeIo PipeServer::WriteMessage(std::string_view message, std::span<const Waitable> stops,
                                Milliseconds timeout) {
    if (clientFd_ < 0) return PipeIo::Failed;
    return WriteFramed(clientFd_, message, stops, Deadline(timeout));
}

// Nothing means NextRequest goes on: the client has joined incoming_, or it had already gone. A
// result is something NextRequest must return to its caller.
std::optional<PipeServer::RequestResult> PipeServer::TakeClient(Milliseconds clientTimeout) {
    UniqueFd fd(::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd.get() < 0) {
        // The client may have given up between the poll and the accept.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
            return std::nullopt;
        error_ = Describe("accept", errno);
        return RequestResult{RequestStatus::Failed};
    }
    uid_t uid = 0;
    pid_t pid = 0;
    if (!PeerUid(fd.get(), uid, pid) || !IsTrustedPeerUid(uid))
        return RequestResult{RequestStatus::Refused, -1, uid, pid};
    // A client's time runs from its accept and is not renewed as bytes arrive.
    incoming_.Add(std::move(fd), SteadyNow() + clientTimeout);
    return std::nullopt;
}

// Alternates between reading all clients dry and waiting for more. Clients still sending stay in
// incoming_ when this returns, and the next call goes on with them.
PipeServer::RequestResult PipeServer::NextRequest(std::string& message, size_t limit,
                                                  Milliseconds clientTimeout,
                                                  std::span<const Waitable> stops) {
    message.clear();
    // Hangs up on the client of the last request, so its reply must be written before this is
    // called again.
    Disconnect();
    dropped_ = UniqueFd();
    if (listenFd_ < 0) return {RequestStatus::Failed};
    for (;;) {
        // Every client is read as far as its bytes have come, each time round.
        while (std::optional<IncomingMessages::Outcome> outcome = incoming_.Read(limit)) {
            using Kind = IncomingMessages::Outcome::Kind;
            switch (outcome->kind) {
                case Kind::Whole:
                    message = std::move(outcome->data);
                    // Released from the outcome, which would otherwise close the socket on return;
                    // Disconnect closes it later.
                    clientFd_ = outcome->fd.release();
                    return {RequestStatus::Request};
                case Kind::Broken:
                    // Nobody is left to answer, so the caller is not told; the outcome closes the
                    // socket as it goes.
                    continue;
                // A client reported as dropped is hung up on at the next
                // call, once the caller has logged why.
                case Kind::TooLarge:
                    dropped_ = std::move(outcome->fd);
                    return {RequestStatus::TooLarge};
                case Kind::TimedOut:
                    dropped_ = std::move(outcome->fd);
                    return {RequestStatus::TimedOut};
            }
        }

        std::vector<Waitable> items(stops.begin(), stops.end());
        const size_t listenIndex = items.size();
        // With no room for another client, an empty item keeps the listener's place so the indices
        // still hold, and new clients wait in the listen queue. With one stop, index 1 is the
        // listener and clients start at 2.
        items.emplace_back(incoming_.HasRoom() ? Waitable(listenFd_, POLLIN) : Waitable::None());
        incoming_.AddWaitItems(items);
        const int index = WaitAny(items, incoming_.UntilNearestDeadline());
        // A client's deadline has passed; the Read at the top of the loop takes it off the list
        // and reports it. An index past the listener needs no case of its own either, since the
        // same Read picks up the bytes.
        if (index == kWaitTimeout) continue;
        if (index < 0) return {RequestStatus::Failed};
        if (static_cast<size_t>(index) < listenIndex) return {RequestStatus::Stopped, index};
        if (static_cast<size_t>(index) == listenIndex) {
            if (auto result = TakeClient(clientTimeout)) return *result;
        }
    }
}

void PipeServer::Disconnect() {
    if (clientFd_ >= 0) ::close(clientFd_);
    clientFd_ = -1;
}

// Also called by the destructor and at the start of Create, so it must cope with a server that is
// not open. Clients whose requests are half read are dropped without an answer.
void PipeServer::Close() {
    Disconnect();
    incoming_.Clear();
    dropped_ = UniqueFd();
    if (listenFd_ < 0) return;
    {
        FolderLock lock(path_.parent_path());
        struct stat st {};
        // Unlinks only the file Create made, known by device and inode, so a socket bound since
        // then under the same name stays. The listener is closed afterwards.
        if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == fileDev_ && st.st_ino == fileIno_) {
            ::unlink(path_.c_str());
        }
    }
    ::close(listenFd_);
    listenFd_ = -1;
}

// Answers true whenever it cannot tell, as with a bad name or no socket to try with. A server that
// reads through NextRequest sees the trial connection as a client that hung up before its first
// byte, and drops it quietly.
bool PipeHasServer(const std::string& name) {
    std::filesystem::path path;
    try {
        path = PipePath(name);
    } catch (const std::exception&) {
        return true;
    }
    sockaddr_un address;
    if (!MakeAddress(path, address)) return true;
    UniqueFd attempt(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (attempt.get() < 0) return true;
    if (::connect(attempt.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return true;
    // No file, or a file nobody listens on, means no server. EAGAIN is a server whose queue is
    // full, so it counts as one.
    return errno != ENOENT && errno != ECONNREFUSED;
}

// One deadline spans connecting, sending and waiting for the reply: with 1000 ms in all, 300 ms
// spent on a busy server leave 700 for the rest. `reply` is empty unless the result is Reply.
PipeCall CallPipe(const std::string& name, std::string_view request, std::string& reply,
                  size_t replyLimit, Milliseconds timeout, Event* stop) {
    reply.clear();
    std::filesystem::path path;
    try {
        path = PipePath(name);
    } catch (const std::exception&) {
        return PipeCall::Failed;
    }
    sockaddr_un address;
    if (!MakeAddress(path, address)) return PipeCall::Failed;

    std::vector<Waitable> stops;
    if (stop) stops.emplace_back(*stop);
    const Deadline deadline(timeout);

    int connected = -1;
    for (;;) {
        // Each attempt gets a fresh socket; the one that failed is closed at the end of its round.
        UniqueFd attempt(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (attempt.get() < 0) return PipeCall::Failed;
        if (::connect(attempt.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
            0) {
            connected = attempt.release();
            break;
        }
        if (errno == ENOENT || errno == ECONNREFUSED) return PipeCall::NoServer;
        if (errno != EAGAIN && errno != EINTR) return PipeCall::Failed;
        // Every slot of the server's queue is taken: try again until the time-out.
        if (deadline.Passed()) return PipeCall::TimedOut;
        // Never sleeps past the deadline: with 5 ms left the pause is 5 ms, not 20.
        Milliseconds pause = std::min(kBusyRetryPause, deadline.Remaining());
        // The wait on the stop event doubles as the pause. Without an event, waiting on an empty
        // item only lets the time go by.
        if (stop && stop->Wait(pause)) return PipeCall::Stopped;
        if (!stop) WaitAny({Waitable::None()}, pause);
    }

    UniqueFd fd(connected);
    uid_t uid = 0;
    pid_t pid = 0;
    // Checked before anything is sent, so the request does not reach a process of another ordinary
    // user.
    if (!PeerUid(fd.get(), uid, pid) || !IsTrustedPeerUid(uid)) return PipeCall::Refused;

    switch (WriteFramed(fd.get(), request, stops, deadline)) {
        case PipeIo::Ok:
            break;
        case PipeIo::Stopped:
            return PipeCall::Stopped;
        case PipeIo::TimedOut:
            return PipeCall::TimedOut;
        default:
            return PipeCall::Failed;
    }
    switch (ReadFramed(fd.get(), reply, replyLimit, stops, deadline)) {
        case PipeIo::Ok:
            return PipeCall::Reply;
        // The server hung up in order before the first byte of a reply; a reply that breaks off
        // later comes out as Failed.
        case PipeIo::Closed:
            return PipeCall::NoReply;
        case PipeIo::TooLarge:
            return PipeCall::ReplyTooLarge;
        case PipeIo::Stopped:
            return PipeCall::Stopped;
        case PipeIo::TimedOut:
            return PipeCall::TimedOut;
        case PipeIo::Failed:
            break;
    }
    return PipeCall::Failed;
}

}  // namespace platform
