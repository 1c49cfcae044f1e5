// Endpoints on AF_UNIX stream sockets in the runtime folder.
#include "platform/Endpoint.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/Clock.h"
#include "platform/RuntimeDir.h"
#include "platform/UniqueFd.h"

namespace platform {

namespace {

// A message starts with three four-byte fields, lowest byte first: message, parameter, data
// length.
constexpr std::size_t kHeaderSize = 12;
// Senders read at the same time, as many as the pipes read.
constexpr std::size_t kMaxIncoming = 255;
constexpr std::string_view kSuffix = ".window";

// The byte order is fixed here, whatever the machine's: 0x01020304 goes out as 04 03 02 01. GetU32
// is the reverse.
void PutU32(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t GetU32(const std::uint8_t* in) {
    return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
           static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

std::array<std::uint8_t, kHeaderSize> WriteHeader(std::uint32_t message, std::uint32_t parameter,
                                                  std::uint32_t dataLength) {
    std::array<std::uint8_t, kHeaderSize> header{};
    PutU32(header.data(), message);
    PutU32(header.data() + 4, parameter);
    PutU32(header.data() + 8, dataLength);
    return header;
}

struct Header {
    std::uint32_t message;
    std::uint32_t parameter;
    std::uint32_t dataLength;
};

Header ReadHeader(const std::vector<std::uint8_t>& bytes) {
    return {GetU32(bytes.data()), GetU32(bytes.data() + 4), GetU32(bytes.data() + 8)};
}

// Time left of one exchange, as a poll time-out.
class Deadline {
public:
    // An infinite deadline takes the present time as end_, which is then not looked at, so
    // kInfinite is not added to a time point.
    explicit Deadline(Milliseconds timeout)
        : infinite_(timeout == kInfinite), end_(infinite_ ? SteadyNow() : SteadyNow() + timeout) {}

    // Gives poll's own terms: -1 waits without limit, 0 returns at once. Less than a whole
    // millisecond rounds down to 0, and a very long rest is held to what an int can take.
    int PollTimeout() const {
        if (infinite_) return -1;
        auto left = std::chrono::duration_cast<Milliseconds>(end_ - SteadyNow()).count();
        if (left <= 0) return 0;
        return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
    }
    bool Passed() const { return !infinite_ && SteadyNow() >= end_; }

private:
    bool infinite_;
    SteadyClock::time_point end_;
};

// Waits for `events` on fd; false on time-out or error.
bool WaitFd(int fd, short events, const Deadline& deadline) {
    for (;;) {
        pollfd item{fd, events, 0};
        // The rest is worked out anew on each turn, so a signal does not lengthen the wait. A
        // hang-up or socket error also counts as ready; the recv or send that follows finds it
        // out.
        int n = ::poll(&item, 1, deadline.PollTimeout());
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return false;
    }
}

bool ReadFull(int fd, std::uint8_t* out, std::size_t size, const Deadline& deadline) {
    std::size_t done = 0;
    while (done < size) {
        // Tries first and waits only when nothing is there, so bytes that have already come are
        // taken even when the time is up.
        ssize_t n = ::recv(fd, out + done, size - done, MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            return false;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!WaitFd(fd, POLLIN, deadline)) return false;
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool WriteFull(int fd, const std::uint8_t* data, std::size_t size, const Deadline& deadline) {
    std::size_t done = 0;
    while (done < size) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
        // would by default end the process.
        ssize_t n = ::send(fd, data + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitFd(fd, POLLOUT, deadline)) return false;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

// The peer has closed its end: nothing more to read and nobody to answer.
bool PeerHungUp(int fd) {
    std::uint8_t next = 0;
    // MSG_PEEK leaves a waiting byte unread. End of stream gives 0, while a peer that is merely
    // silent gives -1.
    return ::recv(fd, &next, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// The peer is this user or root.
bool PeerIsTrusted(int fd, uid_t* peerUid) {
    // The kernel supplies this, not the peer. The uid is handed out for a refused peer as well, so
    // that _accept can name the user.
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return false;
    *peerUid = cred.uid;
    return cred.uid == ::getuid() || cred.uid == 0;
}

sockaddr_un SocketAddress(const std::filesystem::path& path) {
    sockaddr_un address{};
    // A name as long as sun_path leaves no room for the terminating zero. EndpointPath has already
    // turned such titles away, so this concerns the constructor's binding name.
    if (path.native().size() >= sizeof address.sun_path) {
        throw std::runtime_error(path.string() + " is too long for a socket");
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    return address;
}

// A local stream socket, non-blocking, closed with its owner.
UniqueFd NewSocket() {
    return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

enum class ConnectResult { Connected, Absent, Busy, Failed };

ConnectResult Connect(int fd, const std::filesystem::path& path) {
    const sockaddr_un address = SocketAddress(path);
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            return ConnectResult::Connected;
        }
        // No file, or a file with nobody listening behind it, is Absent and lets the constructor
        // replace it. EAGAIN is a full backlog, which means that a server is there.
        switch (errno) {
            case EINTR:
                continue;
            case ENOENT:
            case ECONNREFUSED:
            case ENOTSOCK:
                return ConnectResult::Absent;
            case EAGAIN:
                return ConnectResult::Busy;
            default:
                return ConnectResult::Failed;
        }
    }
}

}  // namespace

std::optional<std::filesystem::path> EndpointPath(std::string_view title) {
    // The view is given its length because a plain literal would end at the zero. A slash would
    // lead to another folder, and a zero would cut the path short.
    if (title.empty() || title == "." || title == ".." ||
        title.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
        return std::nullopt;
    }
    std::filesystem::path path = RuntimeDir() / (std::string(title) + std::string(kSuffix));
    if (path.native().size() >= sizeof(sockaddr_un::sun_path)) return std::nullopt;
    return path;
}

// One deadline covers the connect, both writes and the answer: of 5000 ms, 2000 spent on a full
// backlog leave 3000 for the rest.
SendResult SendToEndpoint(std::string_view title, std::uint32_t message, std::uint32_t parameter,
                          std::span<const std::uint8_t> data, Milliseconds timeout) {
    using Status = SendResult::Status;
    std::optional<std::filesystem::path> path;
    try {
        path = EndpointPath(title);
    } catch (const std::exception&) {
        return {};  // no usable runtime folder: nobody can be listening
    }
    // The length field has 32 bits; 4294967301 bytes would be announced as 5.
    if (!path || data.size() > UINT32_MAX) return {};

    const Deadline deadline(timeout);
    const UniqueFd socket = NewSocket();
    if (socket.get() < 0) return {Status::NoAnswer};
    // A full backlog is a busy window: keep trying until the time is up.
    for (;;) {
        ConnectResult connected = Connect(socket.get(), *path);
        if (connected == ConnectResult::Connected) break;
        if (connected == ConnectResult::Absent) return {};
        // The time is tested after the attempt, so even a zero time-out makes one try. The pause
        // below is 10 ms at most and shorter near the end.
        if (connected == ConnectResult::Failed || deadline.Passed()) return {Status::NoAnswer};
        ::poll(nullptr, 0, std::min(deadline.PollTimeout() < 0 ? 10 : deadline.PollTimeout(), 10));
    }
    uid_t peer = 0;
    // Comes before the first byte, so a server run by some other user gets none of the message.
    if (!PeerIsTrusted(socket.get(), &peer)) return {Status::NoAnswer};

    const auto header = WriteHeader(message, parameter, static_cast<std::uint32_t>(data.size()));
    if (!WriteFull(socket.get(), header.data(), header.size(), deadline) ||
        !WriteFull(socket.get(), data.data(), data.size(), deadline)) {
        return {Status::NoAnswer};
    }
    std::array<std::uint8_t, 4> answer{};
    // A handler that gives no answer leaves the connection open, so the sender waits here until
    // its deadline; a dropped connection ends the wait at once.
    if (!ReadFull(socket.get(), answer.data(), answer.size(), deadline)) return {Status::NoAnswer};
    return {Status::Answered, GetU32(answer.data())};
}

bool EndpointServed(std::string_view title) {
    std::optional<std::filesystem::path> path;
    try {
        path = EndpointPath(title);
    } catch (const std::exception&) {
        return false;
    }
    if (!path) return false;
    const UniqueFd socket = NewSocket();
    if (socket.get() < 0) return false;
    const ConnectResult connected = Connect(socket.get(), *path);
    // Busy counts too, as a full backlog needs a listening socket. The connection closes without a
    // byte sent, so a server has to put up with senders that bring nothing.
    return connected == ConnectResult::Connected || connected == ConnectResult::Busy;
}

EndpointServer::EndpointServer(std::string_view title, Options options)
    : options_(std::move(options)), incoming_(kHeaderSize, kMaxIncoming) {
    std::optional<std::filesystem::path> path = EndpointPath(title);
    if (!path) throw std::runtime_error("not a usable endpoint title: " + std::string(title));

    // Held until the socket is in place: without it, two servers that both
    // found a stale socket could each remove it, and the later would remove
    // the socket the earlier had just put there.
    const FolderLock lock(path->parent_path());
    if (!lock.Held()) throw std::runtime_error("cannot lock " + path->parent_path().string());
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link is refused as not a socket rather than
    // followed.
    if (::lstat(path->c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) throw std::runtime_error(path->string() + " is not a socket");
        const UniqueFd probe = NewSocket();
        if (Connect(probe.get(), *path) != ConnectResult::Absent) {
            throw std::runtime_error("endpoint " + std::string(title) + " is already served");
        }
        ::unlink(path->c_str());  // stale: its server died without removing it
    }

    // The socket is bound and listening under a private name first and then
    // linked into place, so that whoever finds the title's socket can connect
    // at once.
    static std::atomic<unsigned> serial{0};
    const std::filesystem::path binding =
        path->parent_path() /
        ("." + std::to_string(::getpid()) + "-" + std::to_string(serial++) + ".binding");
    UniqueFd socket = NewSocket();
    if (socket.get() < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    const sockaddr_un address = SocketAddress(binding);
    ::unlink(binding.c_str());  // left by an earlier process that had our pid
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("bind " + binding.string() + ": " + std::strerror(errno));
    }
    // The mode is set before listen, so nobody can connect while it is wider. Each errno is saved
    // at once because the unlink below can overwrite it.
    const bool listening = ::chmod(binding.c_str(), 0600) == 0 && ::listen(socket.get(), 64) == 0;
    const int error = errno;
    // link fails with EEXIST where rename would replace a socket already there.
    const bool linked = listening && ::link(binding.c_str(), path->c_str()) == 0;
    const int linkError = errno;
    ::unlink(binding.c_str());
    if (!listening) {
        throw std::runtime_error("listen " + path->string() + ": " + std::strerror(error));
    }
    if (!linked) {
        if (linkError == EEXIST) {
            throw std::runtime_error("endpoint " + std::string(title) + " is already served");
        }
        throw std::runtime_error("link " + path->string() + ": " + std::strerror(linkError));
    }
    // Set only when nothing can fail any more. A constructor that throws runs no destructor, so
    // until here the local UniqueFd closes the socket.
    path_ = std::move(*path);
    listenFd_ = socket.release();
}

EndpointServer::~EndpointServer() {
    // Senders still waiting for an answer see their connection end now instead of at their
    // time-out.
    for (int fd : unanswered_) ::close(fd);
    // Removed before the server stops listening, and under the lock: a server
    // starting now either finds this one still serving or finds no socket, and
    // never has its own socket removed by this one.
    const FolderLock lock(path_.parent_path());
    ::unlink(path_.c_str());
    ::close(listenFd_);
}

// The handler runs in the calling thread, and meanwhile nobody else is read or accepted. The stop
// event is looked at only when Read has no outcome left. Returns true for stop, false when the
// wait fails.
bool EndpointServer::Run(Event& stop, const Handler& handler) {
    for (;;) {
        // Every sender is read as far as its bytes have come, each time round.
        while (std::optional<IncomingMessages::Outcome> outcome =
                   incoming_.Read(options_.maxDataLength)) {
            _serve(std::move(*outcome), handler);
        }
        // The result of WaitAny is read by position: 0 is stop, 1 the listener, then the items of
        // incoming_, then the held senders. Without room, None keeps the listener's place so that
        // the numbers do not shift, and new senders queue in the backlog.
        std::vector<Waitable> items{
            Waitable(stop), incoming_.HasRoom() ? Waitable(listenFd_, POLLIN) : Waitable::None()};
        incoming_.AddWaitItems(items);
        // With three items from incoming_ this is 5, and index 6 means unanswered_[1].
        const std::size_t firstHeld = items.size();
        for (int fd : unanswered_) items.emplace_back(fd, POLLIN);
        const int index = WaitAny(items, incoming_.UntilNearestDeadline());
        if (index == 0) return true;
        if (index == kWaitTimeout) continue;
        if (index < 0) return false;
        if (index == 1) {
            _accept();
        } else if (static_cast<std::size_t>(index) >= firstHeld) {
            // A held sender wrote more or hung up: its exchange is over.
            const auto held = unanswered_.begin() + (index - static_cast<int>(firstHeld));
            ::close(*held);
            unanswered_.erase(held);
        }
    }
}

void EndpointServer::_accept() {
    UniqueFd fd(::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (fd.get() < 0) return;  // the sender may have given up meanwhile
    uid_t peer = 0;
    if (!PeerIsTrusted(fd.get(), &peer)) {
        _report("refused a sender of user " + std::to_string(peer));
        return;
    }
    incoming_.Add(std::move(fd), SteadyNow() + options_.receiveTimeout);
}

// Takes the outcome over, so a return without release closes the connection and ends the sender's
// wait for an answer.
void EndpointServer::_serve(IncomingMessages::Outcome outcome, const Handler& handler) {
    using Kind = IncomingMessages::Outcome::Kind;
    if (outcome.kind == Kind::TooLarge) {
        _report("refused a message of " + std::to_string(outcome.announced) + " bytes");
        return;
    }
    if (outcome.kind != Kind::Whole) {
        _report("a sender hung up or stalled before its message was complete");
        return;
    }
    // Tested just before the handler, so that with this option a request whose sender has given up
    // has no effect.
    if (options_.dropAbandoned && PeerHungUp(outcome.fd.get())) return;
    const Header header = ReadHeader(outcome.header);
    const EndpointMessage message{
        header.message, header.parameter,
        std::vector<std::uint8_t>(outcome.data.begin(), outcome.data.end())};
    const std::optional<std::uint32_t> answer = handler(message);
    if (!answer) {
        // Released, because closing it would end the sender's wait. Run keeps it until the sender
        // writes or hangs up, the destructor at the latest.
        unanswered_.push_back(outcome.fd.release());
        return;
    }
    std::array<std::uint8_t, 4> bytes{};
    PutU32(bytes.data(), *answer);
    // The result is not used: the handler has run by now, and a sender that left has nobody to
    // tell. The time is counted from here, so a slow handler does not use it up.
    WriteFull(outcome.fd.get(), bytes.data(), bytes.size(), Deadline(options_.receiveTimeout));
}

void EndpointServer::_report(const std::string& text) const {
    if (options_.report) options_.report(text);
}

}  // namespace platform
