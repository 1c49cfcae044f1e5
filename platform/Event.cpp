/*
 * Builds settable events on eventfd counters, so one poll call can watch them beside ordinary
 * descriptors. Set makes the counter readable and a read brings it back to zero. IsSet and Wait
 * are one-item calls of WaitAny, which alone decides whether a positive answer also takes the
 * signal.
 */
#include "platform/Event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/Clock.h"

namespace platform {

Event::Event(Mode mode, bool initiallySet) : mode_(mode) {
    // Non-blocking, so that Reset and TryConsume return at once when the counter is zero.
    fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    if (initiallySet) Set();
}

Event::~Event() { ::close(fd_); }

void Event::Set() {
    const uint64_t one = 1;
    // The counter cannot overflow in practice; EAGAIN would mean it is already set anyway.
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

void Event::Reset() {
    uint64_t value;
    [[maybe_unused]] auto n = ::read(fd_, &value, sizeof value);
}

// One read empties the whole counter: after three Set calls the first TryConsume succeeds and the
// second fails.
bool Event::TryConsume() {
    uint64_t value;
    return ::read(fd_, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}

bool Event::IsSet() { return WaitAny({*this}, Milliseconds(0)) == 0; }

bool Event::Wait(Milliseconds timeout) { return WaitAny({*this}, timeout) == 0; }

namespace {

int PollTimeout(Milliseconds remaining) {
    if (remaining == kInfinite) return -1;
    if (remaining.count() <= 0) return 0;
    // A wait too long for poll's int is cut short here; WaitAny's loop then polls again for the
    // rest.
    return remaining.count() > INT32_MAX ? INT32_MAX : static_cast<int>(remaining.count());
}

}  // namespace

int WaitAny(std::span<const Waitable> items, Milliseconds timeout) {
    std::vector<pollfd> fds(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        const Waitable& item = items[i];
        if (item.event) {
            fds[i] = {item.event->Fd(), POLLIN, 0};
        } else {
            fds[i] = {item.fd, item.pollEvents, 0};
        }
    }
    const auto start = SteadyNow();
    for (;;) {
        Milliseconds remaining = kInfinite;
        if (timeout != kInfinite) {
            remaining = timeout - std::chrono::duration_cast<Milliseconds>(SteadyNow() - start);
            if (remaining.count() < 0) remaining = Milliseconds(0);
        }
        int n = ::poll(fds.data(), fds.size(), PollTimeout(remaining));
        if (n < 0) {
            if (errno == EINTR) continue;
            return kWaitFailed;
        }
        for (size_t i = 0; i < items.size(); ++i) {
            if (fds[i].revents == 0) continue;
            Event* event = items[i].event;
            // Another waiter may have taken an auto-reset signal between poll and read.
            if (event && event->IsAutoReset() && !event->TryConsume()) continue;
            return static_cast<int>(i);
        }
        // Time is up only after a poll with nothing left to wait. With a 50 ms timeout, an empty
        // first poll loops, and a second one with 0 ms looks once more before giving up.
        if (remaining.count() == 0) return kWaitTimeout;
    }
}

}  // namespace platform
