/*
 * Runs the host's end of the link: sends frames through the attached port and hands received ones
 * to a waiting caller. On the receive thread, bytes pass through the receiver, and a finished
 * frame is published in a slot that holds one frame. On the caller's thread, WaitReply or
 * PollReply moves the slot into the reply buffer, which is then read without a lock. One mutex
 * guards the slot and receiver, another the hooks. Bulk transfers and the link query are built
 * from SendFrame followed by WaitReply.
 */
#include "device_link/Praxo.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include "device_link/ByteOrder.h"

namespace {

// now + timeout, where a time-out too long to add (an "infinite" one) never ends.
std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::milliseconds timeout) {
    const auto now = std::chrono::steady_clock::now();
    // The comparison is made in milliseconds because converting a huge time-out to the clock's
    // finer ticks could itself overflow.
    if (timeout > std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::time_point::max() - now)) {
        return std::chrono::steady_clock::time_point::max();
    }
    return now + timeout;
}

}  // namespace

// Receiver, slot and reply share the size rxSize, so a payload the receiver accepts fits the later
// copies without another check.
C_PRAXO::C_PRAXO(uint16_t rxSize, uint16_t txSize, const LinkTiming& timing)
    : timing_(timing),
      txBuffer_(FrameBufferSize(txSize)),
      receiver_(rxSize),
      slot_(rxSize),
      reply_(rxSize) {}

C_PRAXO::~C_PRAXO() {
    enabled_ = false;
    // The port does not own its handlers and may outlive the link, so it must not keep a pointer
    // to it.
    AttachPort(nullptr);
}

void C_PRAXO::Reset(bool enable) {
    if (port_) port_->ResetPort();
    {
        std::lock_guard lock(mutex_);
        rxType_ = 0;
        slotLength_ = 0;
        receiver_.Reset();
        peerAddress_ = 0;
    }
    // SetEnabled locks the same mutex, so it has to run after the block above has released it.
    SetEnabled(enable);
}

void C_PRAXO::SetEnabled(bool enabled) {
    {
        // Changing the flag under the mutex stops a waiter from missing the notification between
        // its own check and its sleep.
        std::lock_guard lock(mutex_);
        enabled_ = enabled;
    }
    // A caller waiting on a link that was just disabled must not sit out its time-out.
    arrived_.notify_all();
}

CAbstractComPort* C_PRAXO::AttachPort(CAbstractComPort* port) {
    CAbstractComPort* previous = port_;
    if (previous) {
        previous->SetRxHandler(nullptr);
        previous->SetTxHandler(nullptr);
    }
    port_ = port;
    if (port) {
        port->SetRxHandler(this);
        port->SetTxHandler(nullptr);
    } else {
        SetEnabled(false);
    }
    return previous;
}

// Called and left with the lock held, though it is released while a good frame is delivered. False
// means the byte is not the link's.
bool C_PRAXO::OnStep(FrameReceiver::Step step, std::unique_lock<std::mutex>& lock) {
    switch (step) {
        case FrameReceiver::Step::Outside:
            return false;
        case FrameReceiver::Step::Start:
            // The slot is still occupied as a new frame begins, so the old frame may be
            // overwritten before anyone takes it.
            if (rxType_ != 0) {
                ++overrunCount_;
                overrun_ = true;
            }
            return true;
        case FrameReceiver::Step::Taken:
            return true;
        case FrameReceiver::Step::Error:
            Publish(PF_FRAME_RX_ERROR, nullptr, 0);
            return true;
        case FrameReceiver::Step::Good: {
            // Taken under the lock: Reset on the caller's thread restarts the receiver.
            const uint8_t type = receiver_.Type();
            const uint16_t length = receiver_.Length();
            // DeliverFrame locks the mutex itself, and the frame hook must be able to run without
            // it.
            lock.unlock();
            DeliverFrame(type, length);
            lock.lock();
            return true;
        }
    }
    return true;
}

int C_PRAXO::OnByte(uint8_t byte) {
    if (!enabled_) return byte;
    std::unique_lock lock(mutex_);
    return OnStep(receiver_.Feed(byte), lock) ? -1 : byte;
}

void C_PRAXO::OnBytes(const uint8_t* data, size_t size, const OutsideByte& outside) {
    std::unique_lock lock(mutex_);
    size_t i = 0;
    while (i < size) {
        // Checked again on each pass, since the lock is dropped during hooks and the link may be
        // disabled halfway through a chunk; the rest then goes to the outside receiver.
        if (!enabled_) {
            lock.unlock();
            for (; i < size; ++i) outside(data[i]);
            return;
        }
        FrameReceiver::Step step;
        // Feeding stops at the first step that needs action, so one chunk can carry several
        // frames, each handled in turn.
        i += receiver_.FeedSome(data + i, size - i, &step);
        if (OnStep(step, lock)) continue;
        // A stray byte goes on while the slot is free for the caller.
        lock.unlock();
        // The step belongs to the last byte fed: if a chunk opens with a stray byte, i is 1 and
        // data[0] goes out.
        outside(data[i - 1]);
        lock.lock();
    }
}

void C_PRAXO::DeliverFrame(uint8_t frameType, uint16_t length) {
    // The receiver's buffer is written only by this (the receive) thread, so it
    // can be read without the slot lock while the hook runs.
    receivedType_ = frameType;
    uint8_t type = frameType;
    {
        std::lock_guard hookLock(hookMutex_);
        if (frameHook_) frameHook_(&type, receiver_.Payload(), length);
    }
    // A hook that sets the type to 0 has consumed the frame. Other changes it makes to the type
    // have no effect, because the original one is published.
    if (type == 0) return;
    std::lock_guard lock(mutex_);
    Publish(frameType, receiver_.Payload(), length);
}

// The caller must hold the mutex. A frame still in the slot is replaced, and type 0 stands for an
// empty slot.
void C_PRAXO::Publish(uint8_t type, const uint8_t* payload, uint16_t length) {
    if (length > 0) std::memcpy(slot_.data(), payload, length);
    slotLength_ = length;
    rxType_ = type;
    arrived_.notify_all();
}

void C_PRAXO::TakeIntoReply() {
    if (rxType_ == PF_FRAME_RX_ERROR) {
        replyLength_ = 0;
    } else {
        if (slotLength_ > 0) std::memcpy(reply_.data(), slot_.data(), slotLength_);
        replyLength_ = slotLength_;
    }
    rxType_ = 0;
}

void C_PRAXO::ClearPending() {
    std::lock_guard lock(mutex_);
    rxType_ = 0;
}

// The slot is cleared before the port write; clearing it afterwards could throw away a quick
// reply.
int C_PRAXO::Write(const uint8_t* data, uint32_t length) {
    // Only a reply to what is written now may end the next wait.
    ClearPending();
    if (!port_) return static_cast<int>(length);
    return port_->Write(data, length);
}

int C_PRAXO::SendFrame(const void* payload, uint8_t type, uint16_t length) {
    if (length > kMaxLongPayload) return RefuseFrame(type, length, kFrameTooLong);
    if (!enabled_) return 0;
    const int built = BuildFrame(txBuffer_, payload, peerAddress_, type, length);
    if (built < 0) return RefuseFrame(type, length, built);
    // The longest frame is 2 * 4096 + 13 = 8205 bytes, so the length fits 16 bits. It is kept
    // along with the buffer for Resend.
    txLength_ = static_cast<uint16_t>(built);
    return Write(txBuffer_.data(), txLength_);
}

int C_PRAXO::SendEmpty(uint8_t type) { return SendFrame(nullptr, type, 0); }

int C_PRAXO::Resend() {
    if (!enabled_ || txLength_ == 0) return 0;
    return Write(txBuffer_.data(), txLength_);
}

// Waits at most once and may return with nothing new, so the caller has to loop and check the slot
// again.
void C_PRAXO::IdleWait(std::unique_lock<std::mutex>& lock, Clock::time_point until,
                       Clock::time_point& nextIdle) {
    if (!idle_) {
        if (until == Clock::time_point::max()) {
            arrived_.wait(lock);
        } else {
            arrived_.wait_until(lock, until);
        }
        return;
    }
    arrived_.wait_until(lock, std::min(until, nextIdle));
    if (Clock::now() >= nextIdle) {
        // With the lock released, the receive thread can publish while the callback runs, and the
        // callback can use methods that lock.
        lock.unlock();
        idle_();
        lock.lock();
        // Counting from the end of the callback keeps a slow one from running back to back.
        nextIdle = Clock::now() + timing_.idlePeriod;
    }
}

// Returns the expected type, PF_FRAME_RX_ERROR for a bad frame, or 0 on time-out, a disabled link
// or too long a busy spell. A frame of another type does not end the wait.
uint8_t C_PRAXO::WaitReply(uint8_t expectedType, Ms timeout) {
    if (!enabled_) return 0;
    auto deadline = DeadlineAfter(timeout);
    auto nextIdle = Clock::now() + timing_.idlePeriod;
    std::optional<Clock::time_point> busySince;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!enabled_) return 0;
        if (rxType_ == PF_FRAME_BUSY) {
            const auto now = Clock::now();
            if (!busySince) busySince = now;
            // The allowance runs from the first busy frame of this wait. With the default 60000
            // ms, a request for 2000 ms arriving after 59500 ms is held for only 500.
            const auto busyLeft =
                timing_.busyTotalCap - std::chrono::duration_cast<Ms>(now - *busySince);
            Ms delay =
                slotLength_ >= 4 ? Ms(praxo_wire::GetU32(slot_.data())) : timing_.busyDefault;
            rxType_ = 0;
            if (busyLeft <= Ms(0)) return 0;
            delay = std::min(delay, busyLeft);
            // Resend clears the slot under this same mutex, so holding it here would deadlock.
            lock.unlock();
            Delay(delay);
            Resend();
            lock.lock();
            // The request has just gone out again, so the device gets the full time-out anew.
            deadline = DeadlineAfter(timeout);
            continue;
        }
        if (rxType_ == PF_FRAME_RX_ERROR) {
            TakeIntoReply();
            return PF_FRAME_RX_ERROR;
        }
        if (rxType_ != 0 && rxType_ == expectedType) {
            TakeIntoReply();
            return expectedType;
        }
        // Tested after the slot, so a frame already there is still taken when the time-out is zero
        // or has just run out.
        if (Clock::now() >= deadline) return 0;
        IdleWait(lock, deadline, nextIdle);
    }
}

// With an idle callback the sleep is cut into slices: 12 ms at a 5 ms period runs it after about 5
// and 10 ms, but not at the end.
void C_PRAXO::Delay(Ms duration) {
    const auto now = Clock::now();
    const auto until = now + std::min(duration, timing_.delayCap);
    if (!idle_) {
        std::this_thread::sleep_until(until);
        return;
    }
    for (;;) {
        const auto next = std::min(until, Clock::now() + timing_.idlePeriod);
        std::this_thread::sleep_until(next);
        if (Clock::now() >= until) return;
        idle_();
    }
}

namespace {

int Percent(uint32_t done, uint32_t total) {
    // The product needs 64 bits, as done * 100 overflows 32 bits above 42949672. The total must
    // not be 0, which both bulk methods rule out first.
    return static_cast<int>(static_cast<uint64_t>(done) * 100 / total);
}

}  // namespace

int C_PRAXO::SendBulk(const uint8_t* data, uint32_t total, uint16_t blockLimit,
                      const ProgressHook& progress) {
    if (total == 0) return 0;
    // A limit of 0 would send empty blocks for ever; it means "as large as the device takes".
    const uint16_t limit =
        blockLimit == 0 ? maxBlock_.load() : std::min(blockLimit, maxBlock_.load());
    if (progress) progress(0, this);
    uint32_t sent = 0;
    while (sent < total) {
        // With a limit of 1024, 2500 bytes travel as 1024, 1024 and 452.
        const uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(limit, total - sent));
        for (int attempt = 1;; ++attempt) {
            SendFrame(data + sent, PF_FRAME_DATA, n);
            const uint8_t answer = WaitReply(PF_FRAME_ACK, timing_.bulkReply);
            if (answer == PF_FRAME_ACK) break;
            // Silence ends the transfer at once, while a garbled answer sends the same block
            // again, up to kBulkTries sends in total.
            if (answer == 0) return -1;
            if (attempt == kBulkTries) return -2;
        }
        sent += n;
        if (progress) progress(Percent(sent, total), this);
    }
    SendEmpty(PF_FRAME_ACK);
    if (progress) progress(100, this);
    return 0;
}

// Waits for the first block without sending anything, so the device must already have been told to
// send. With a null data pointer the blocks are acknowledged and counted but not stored.
int C_PRAXO::ReceiveBulk(uint8_t* data, uint32_t total, const ProgressHook& progress) {
    if (total == 0) return 0;
    if (progress) progress(0, this);
    uint32_t received = 0;
    while (received < total) {
        for (int attempt = 1;; ++attempt) {
            const uint8_t answer = WaitReply(PF_FRAME_DATA, timing_.bulkReply);
            if (answer == PF_FRAME_DATA) break;
            if (answer == 0) return -1;
            if (attempt == kBulkTries) return -2;
            SendEmpty(PF_FRAME_NAK);
        }
        // A device that sends more than announced must not write past the caller's buffer.
        const uint32_t n = std::min<uint32_t>(replyLength_, total - received);
        if (data && n > 0) std::memcpy(data + received, reply_.data(), n);
        SendEmpty(PF_FRAME_ACK);
        received += n;
        if (progress) progress(Percent(received, total), this);
    }
    // The device closes with an acknowledgement of its own; on -3 all the data has been received
    // and only this is absent.
    if (WaitReply(PF_FRAME_ACK, timing_.bulkReply) != PF_FRAME_ACK) return -3;
    if (progress) progress(100, this);
    return 0;
}

int C_PRAXO::QueryLink() {
    SendEmpty(PF_CMD_LINK_QUERY);
    if (WaitReply(PF_CMD_LINK_QUERY, timing_.linkQuery) != PF_CMD_LINK_QUERY) {
        SetMaxBlock(kDefaultMaxBlock);
        return -1;
    }
    // The block size is the u16 at offset 4; a reply too short to hold it has none.
    if (replyLength_ >= 6) {
        const uint16_t value = praxo_wire::GetU16(reply_.data() + 4);
        // A size outside the range is not moved to the nearest bound but treated as not given, so
        // the default applies.
        if (value >= kMinBlock && value <= kDefaultMaxBlock) {
            SetMaxBlock(value);
            return 1;
        }
    }
    SetMaxBlock(kDefaultMaxBlock);
    return 0;
}

int C_PRAXO::CopyReply(void* out, int wanted) const {
    if (wanted < 0) return 0;
    // Zero asks for the whole reply, so the caller's buffer must then hold replyLength_ bytes. For
    // a reply of 10, asking for 4 copies 4 and asking for 20 copies 10.
    const int n = wanted == 0 ? replyLength_ : std::min<int>(wanted, replyLength_);
    if (n > 0) std::memcpy(out, reply_.data(), static_cast<size_t>(n));
    return n;
}

void C_PRAXO::ConsumeReply() {
    std::lock_guard lock(mutex_);
    rxType_ = 0;
}

uint8_t C_PRAXO::PollReply() {
    std::lock_guard lock(mutex_);
    const uint8_t type = rxType_;
    // Whatever is in the slot is taken, even a busy or bad frame, without the waiting and
    // resending that WaitReply does.
    if (type != 0) TakeIntoReply();
    return type;
}

bool C_PRAXO::TakeOverrun() {
    std::lock_guard lock(mutex_);
    const bool overrun = overrun_;
    // Reading clears the flag, while overrunCount_ keeps counting.
    overrun_ = false;
    return overrun;
}

uint32_t C_PRAXO::OverrunCount() const {
    std::lock_guard lock(mutex_);
    return overrunCount_;
}

void C_PRAXO::SetMaxBlock(uint16_t size) {
    maxBlock_ = std::clamp<uint16_t>(size, kMinBlock, kDefaultMaxBlock);
}

// The caller learns only -1; the builder's reason goes to the message hook.
int C_PRAXO::RefuseFrame(uint8_t type, uint16_t length, int reason) {
    MessageHook hook;
    {
        std::lock_guard lock(hookMutex_);
        // The hook is copied and called after the lock is released, so it may itself call
        // SetMessageHook.
        hook = messageHook_;
    }
    if (hook) {
        char text[128];
        std::snprintf(text, sizeof text, "Frame 0x%02X of %u bytes not sent: %s", type,
                      static_cast<unsigned>(length), DescribeFrameRefusal(reason));
        hook(text);
    }
    return -1;
}

void C_PRAXO::SetMessageHook(MessageHook hook) {
    std::lock_guard lock(hookMutex_);
    messageHook_ = std::move(hook);
}

C_PRAXO::FrameHook C_PRAXO::SetFrameHook(FrameHook hook) {
    // DeliverFrame holds this mutex while the hook runs, so once this returns the old hook is no
    // longer running; calling it from inside the hook would deadlock.
    std::lock_guard lock(hookMutex_);
    FrameHook previous = std::move(frameHook_);
    frameHook_ = std::move(hook);
    return previous;
}
