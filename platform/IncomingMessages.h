// Requests of many local clients read at the same time, each as its bytes
// come, so that a client that is silent or slow delays no other: what the
// pipes and the endpoints share.
//
// A request is a header of fixed size whose last four bytes give, little-
// endian, the length of the data that follows. The data grows chunk by chunk
// as its bytes come, so the memory a client holds follows what it really
// sent, never the length it announced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Event.h"
#include "platform/UniqueFd.h"

namespace platform {

class IncomingMessages {
public:
    // Data is read in pieces of this size at most.
    static constexpr std::size_t kChunk = 4096;

    // `capacity`: clients read at the same time; a server takes no new
    // client while that many are still sending.
    IncomingMessages(std::size_t headerSize, std::size_t capacity);

    bool HasRoom() const { return clients_.size() < capacity_; }
    bool Empty() const { return clients_.empty(); }
    // A connected client (a non-blocking socket) whose request must be whole by `deadline`.
    void Add(UniqueFd fd, SteadyClock::time_point deadline);
    void Clear() { clients_.clear(); }

    struct Outcome {
        enum class Kind {
            Whole,     // the request is complete
            TooLarge,  // it announced more data than the limit; the rest is not read
            TimedOut,  // it was not whole by its deadline
            Broken,    // the client hung up, or the connection failed, part-way
        };
        Kind kind;
        UniqueFd fd;
        std::vector<std::uint8_t> header;
        std::string data;             // with Whole
        std::uint32_t announced = 0;  // the announced data length, once the header was whole
    };
    // Reads every client as far as its bytes have come. The first client
    // whose request is whole, or that is dropped, leaves the list and is
    // returned; a client that hangs up before its first byte leaves quietly.
    // Nothing when every client is still sending within its time.
    std::optional<Outcome> Read(std::size_t limit);

    // Adds the clients' sockets to the items a server waits on.
    void AddWaitItems(std::vector<Waitable>& items) const;
    // Time until the nearest client deadline (kInfinite with no client).
    Milliseconds UntilNearestDeadline() const;

private:
    struct Client {
        UniqueFd fd;
        SteadyClock::time_point deadline;
        std::vector<std::uint8_t> header;
        std::size_t headerBytes = 0;
        std::uint32_t announced = 0;
        std::string data;
    };
    enum class Progress { More, Whole, HungUp, TooLarge, Broken };
    Progress ReadAvailable(Client& client, std::size_t limit) const;

    std::size_t headerSize_;
    std::size_t capacity_;
    std::vector<Client> clients_;
};

}  // namespace platform
