/*
 * Collects length-prefixed requests from several sockets without blocking on one of them. Add puts
 * a client on the list with its deadline; Read then goes through the list in order, lets
 * ReadAvailable take what each socket holds, and hands out the first client that is finished or
 * dropped. A server loop calls Read until it returns nothing, then waits on the sockets from
 * AddWaitItems for at most UntilNearestDeadline, and starts again.
 */
#include "platform/IncomingMessages.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace platform {

IncomingMessages::IncomingMessages(std::size_t headerSize, std::size_t capacity)
    : headerSize_(headerSize), capacity_(capacity) {}

void IncomingMessages::Add(UniqueFd fd, SteadyClock::time_point deadline) {
    Client client;
    client.fd = std::move(fd);
    client.deadline = deadline;
    client.header.resize(headerSize_);
    clients_.push_back(std::move(client));
}

IncomingMessages::Progress IncomingMessages::ReadAvailable(Client& client,
                                                           std::size_t limit) const {
    for (;;) {
        const bool inHeader = client.headerBytes < headerSize_;
        // A request that announced 0 bytes is whole as soon as its header is, without another
        // recv.
        if (!inHeader && client.data.size() == client.announced) return Progress::Whole;
        const std::size_t offset = client.data.size();
        const std::size_t room = inHeader ? headerSize_ - client.headerBytes
                                          : std::min(kChunk, client.announced - offset);
        // The string is grown to give recv room and cut back afterwards to what came, so its size
        // is always the count of data bytes received. With 10000 announced, the room offered is at
        // most 4096, 4096 and 1808.
        if (!inHeader) client.data.resize(offset + room);
        void* into = inHeader ? static_cast<void*>(client.header.data() + client.headerBytes)
                              : static_cast<void*>(client.data.data() + offset);
        const ssize_t n = ::recv(client.fd.get(), into, room, MSG_DONTWAIT);
        const std::size_t got = n > 0 ? static_cast<std::size_t>(n) : 0;
        if (!inHeader) client.data.resize(offset + got);
        if (n > 0 && inHeader) {
            client.headerBytes += got;
            if (client.headerBytes == headerSize_) {
                // The header must have at least four bytes. Length bytes 0x10 0x27 0x00 0x00 give
                // 0x2710, which is 10000.
                const std::uint8_t* length = client.header.data() + headerSize_ - 4;
                client.announced = std::uint32_t{length[0]} | std::uint32_t{length[1]} << 8 |
                                   std::uint32_t{length[2]} << 16 | std::uint32_t{length[3]} << 24;
                if (client.announced > limit) return Progress::TooLarge;
            }
        }
        if (n > 0) continue;
        if (n == 0) return client.headerBytes == 0 ? Progress::HungUp : Progress::Broken;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Progress::More;
        return Progress::Broken;
    }
}

std::optional<IncomingMessages::Outcome> IncomingMessages::Read(std::size_t limit) {
    const auto now = SteadyNow();
    for (auto it = clients_.begin(); it != clients_.end();) {
        const Progress progress = ReadAvailable(*it, limit);
        // The deadline matters only for an unfinished request: one whose last bytes are found in
        // this pass counts as whole even if it is late.
        if (progress == Progress::More && now < it->deadline) {
            ++it;
            continue;
        }
        // The client is moved out first because erase destroys its element; `it` then already
        // points at the next one, so the HungUp case can simply go on.
        Client client = std::move(*it);
        it = clients_.erase(it);
        using Kind = Outcome::Kind;
        Kind kind;
        switch (progress) {
            case Progress::HungUp:
                continue;
            case Progress::Whole:
                kind = Kind::Whole;
                break;
            case Progress::TooLarge:
                kind = Kind::TooLarge;
                break;
            case Progress::More:
                kind = Kind::TimedOut;
                break;
            default:
                kind = Kind::Broken;
                break;
        }
        return Outcome{kind, std::move(client.fd), std::move(client.header),
                       kind == Kind::Whole ? std::move(client.data) : std::string(),
                       client.announced};
    }
    return std::nullopt;
}

void IncomingMessages::AddWaitItems(std::vector<Waitable>& items) const {
    for (const Client& client : clients_) items.emplace_back(client.fd.get(), POLLIN);
}

Milliseconds IncomingMessages::UntilNearestDeadline() const {
    if (clients_.empty()) return kInfinite;
    auto nearest = SteadyClock::time_point::max();
    for (const Client& client : clients_) nearest = std::min(nearest, client.deadline);
    // Rounded up, because 0.4 ms cut down to 0 would make the caller's wait return before the
    // deadline, again and again.
    const auto left = std::chrono::ceil<Milliseconds>(nearest - SteadyNow());
    return std::max(left, Milliseconds(0));
}

}  // namespace platform
