// Events that threads signal and wait on, and a wait over several of them
// mixed with file descriptors. Every blocking wait in the system goes through
// WaitAny so that it can always be ended by a stop event.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace platform {

using Milliseconds = std::chrono::milliseconds;
inline constexpr Milliseconds kInfinite = Milliseconds::max();

class Event {
public:
    enum class Mode { ManualReset, AutoReset };

    explicit Event(Mode mode = Mode::ManualReset, bool initiallySet = false);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    // Reports whether the event is signalled without blocking; an auto-reset
    // event is consumed by a positive answer, as a zero-time wait would.
    bool IsSet();

    bool Wait(Milliseconds timeout = kInfinite);

    bool IsAutoReset() const { return mode_ == Mode::AutoReset; }
    int Fd() const { return fd_; }
    // Takes the signal of an auto-reset event; false when another waiter took it first.
    bool TryConsume();

private:
    Mode mode_;
    int fd_;
};

// One thing WaitAny watches: an event, or a file descriptor for the poll events given.
struct Waitable {
    Waitable(Event& event) : event(&event) {}  // NOLINT: implicit on purpose, lists read naturally
    Waitable(int fd, short pollEvents) : fd(fd), pollEvents(pollEvents) {}
    // An item that never fires, so that optional items keep their index.
    static Waitable None() { return Waitable(-1, 0); }

    Event* event = nullptr;
    int fd = -1;
    short pollEvents = 0;
};

inline constexpr int kWaitTimeout = -1;
inline constexpr int kWaitFailed = -2;

// Waits until one of the items is signalled (an event is set, a descriptor is
// ready or hung up) and returns the lowest such index, kWaitTimeout when the
// time passes first, kWaitFailed when poll fails.
int WaitAny(std::span<const Waitable> items, Milliseconds timeout);
inline int WaitAny(std::initializer_list<Waitable> items, Milliseconds timeout) {
    return WaitAny(std::span<const Waitable>(items.begin(), items.size()), timeout);
}

}  // namespace platform
