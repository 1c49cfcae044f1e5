// The Praxo link layer: parses received bytes into frames, hands the last good
// frame to the waiting caller, sends frames, honours the device's busy frames
// and moves large payloads as acknowledged blocks.
//
// Two threads meet here. The receive thread calls OnBytes (or OnByte); it
// parses a whole chunk under one lock into a buffer of its own and copies
// every checked frame into the reply slot, waking the caller. The caller's thread sends and waits;
// a wait takes the frame out of the slot into the caller's reply, which ReplyData and CopyReply
// read, so a frame arriving meanwhile never changes a reply in use.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "device_link/Frame.h"
#include "device_link/LinkTiming.h"
#include "device_link/PortWrapper.h"

class C_PRAXO : public CComRxHandler, public CComTxHandler {
public:
    using Ms = std::chrono::milliseconds;
    // Bulk progress, 0..100, with the link as second argument.
    using ProgressHook = std::function<void(int percent, void* link)>;
    // Called on the receive thread after every good frame with its type and
    // payload. Setting *type to 0 consumes the frame: no waiting caller sees it.
    // It must return quickly and must not call into the link.
    using FrameHook = std::function<void(uint8_t* type, const uint8_t* payload, uint16_t length)>;
    // Keeps the host responsive during waits; called at most every idlePeriod.
    using IdleCallback = std::function<void()>;
    // Told why a frame was not sent, in a line of text for the host's log.
    using MessageHook = std::function<void(const char* text)>;

    static constexpr uint16_t kDefaultMaxBlock = 4000;
    static constexpr uint16_t kMinBlock = 16;
    static constexpr int kBulkTries = 4;

    C_PRAXO(uint16_t rxSize, uint16_t txSize, const LinkTiming& timing = LinkTiming());
    ~C_PRAXO() override;
    C_PRAXO(const C_PRAXO&) = delete;
    C_PRAXO& operator=(const C_PRAXO&) = delete;

    // Resets the port and the receive state and drops any pending frame;
    // keeps the block size, the frame hook and the last frame sent.
    void Reset(bool enable);
    // While disabled, received bytes are handed back, nothing is written and
    // every wait ends at once with 0.
    void SetEnabled(bool enabled);
    bool IsEnabled() const { return enabled_; }
    // Detaches the old port and attaches `port` (null detaches and disables).
    CAbstractComPort* AttachPort(CAbstractComPort* port);

    int OnByte(uint8_t byte) override;
    void OnBytes(const uint8_t* data, size_t size, const OutsideByte& outside) override;
    int OnTransmit() override { return -1; }

    // 1 written, 0 write failed or link disabled, the frame length when no port
    // is attached, -1 when the frame cannot be built (its reason goes to the
    // message hook). Pending replies are dropped first, so that a late answer
    // to an earlier request cannot pass for this request's answer.
    int SendFrame(const void* payload, uint8_t type, uint16_t length);
    void SetMessageHook(MessageHook hook);
    int SendEmpty(uint8_t type);
    // Writes the last frame again.
    int Resend();

    // The expected type, PF_FRAME_RX_ERROR, or 0 on time-out (or when disabled).
    // A busy frame delays, resends the last frame and starts the time-out over,
    // for at most busyTotalCap in all.
    uint8_t WaitReply(uint8_t expectedType, Ms timeout);
    // Waits without reading the line, keeping the host responsive; cut to delayCap.
    void Delay(Ms duration);

    // 0 sent; -1 no answer for a block; -2 four bad answers for one block.
    int SendBulk(const uint8_t* data, uint32_t total, uint16_t blockLimit,
                 const ProgressHook& progress);
    // 0 received; -1 no block; -2 four bad blocks; -3 no final ACK. A null
    // `data` receives and drops the bytes.
    int ReceiveBulk(uint8_t* data, uint32_t total, const ProgressHook& progress);
    // 1 new block size taken, 0 reply without a usable size, -1 no reply.
    int QueryLink();

    // The payload of the frame the last wait returned.
    uint16_t ReplyLength() const { return replyLength_; }
    const uint8_t* ReplyData() const { return reply_.data(); }
    // Copies min(wanted, reply length) bytes (the whole reply for 0); returns the count.
    int CopyReply(void* out, int wanted) const;

    void ConsumeReply();
    // The pending frame type (0 for none); a pending frame is taken into the reply.
    uint8_t PollReply();
    // Whether a frame started while another was still pending, since the last call.
    bool TakeOverrun();
    uint32_t OverrunCount() const;

    uint16_t MaxBlock() const { return maxBlock_; }
    void SetMaxBlock(uint16_t size);

    FrameHook SetFrameHook(FrameHook hook);
    void SetIdleCallback(IdleCallback callback) { idle_ = std::move(callback); }
    // Type of the last good frame parsed.
    uint8_t ReceivedFrameType() const { return receivedType_; }

    const LinkTiming& Timing() const { return timing_; }
    void SetTiming(const LinkTiming& timing) { timing_ = timing; }

private:
    using Clock = std::chrono::steady_clock;

    // Acts on what the receiver made of a byte; false when the byte is not
    // part of a frame. Called with the slot lock held, which it may let go
    // of meanwhile (to run the frame hook).
    bool OnStep(FrameReceiver::Step step, std::unique_lock<std::mutex>& lock);
    void DeliverFrame(uint8_t frameType, uint16_t length);
    void Publish(uint8_t type, const uint8_t* payload, uint16_t length);
    void TakeIntoReply();
    void ClearPending();
    int Write(const uint8_t* data, uint32_t length);
    int RefuseFrame(uint8_t type, uint16_t length, int reason);
    // Sleeps on the slot until `until` or a notification, running the idle
    // callback on schedule. Returns with the lock held.
    void IdleWait(std::unique_lock<std::mutex>& lock, Clock::time_point until,
                  Clock::time_point& nextIdle);

    LinkTiming timing_;
    CAbstractComPort* port_ = nullptr;
    std::atomic<bool> enabled_{false};
    uint8_t peerAddress_ = 0;

    std::vector<uint8_t> txBuffer_;
    uint16_t txLength_ = 0;

    // Receive thread only (guarded by mutex_ so that Reset can restart it).
    FrameReceiver receiver_;
    std::atomic<uint8_t> receivedType_{0};

    // The reply slot, shared with the receive thread.
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    uint8_t rxType_ = 0;
    std::vector<uint8_t> slot_;
    uint16_t slotLength_ = 0;
    bool overrun_ = false;
    uint32_t overrunCount_ = 0;

    // The caller's copy of the frame its last wait returned.
    std::vector<uint8_t> reply_;
    uint16_t replyLength_ = 0;

    std::mutex hookMutex_;
    FrameHook frameHook_;
    MessageHook messageHook_;
    IdleCallback idle_;
    std::atomic<uint16_t> maxBlock_{kDefaultMaxBlock};
};
