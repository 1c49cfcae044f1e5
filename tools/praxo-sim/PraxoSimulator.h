// A simulated Praxo device on the master end of a pseudo-terminal. It parses
// what the host sends with the frame codec, answers through a table of
// handlers by frame type (commands are added by registering more handlers),
// keeps its state in one device-state object, applies the fault plan to what
// it receives and sends, and records everything for tests to check. It can
// hold the line to a real serial line's rate. The device commands themselves
// are SimDevice's, which installs its handlers here.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device_link/Frame.h"
#include "platform/Event.h"
#include "platform/Pty.h"
#include "tools/praxo-sim/SimFaultPlan.h"

using SimBytes = std::vector<uint8_t>;

// A device that answers twice in a row leaves the host this long to take the
// first answer before the second arrives.
inline constexpr std::chrono::milliseconds kSimSecondAnswerPause{20};

struct SimFrame {
    uint8_t type = 0;
    SimBytes payload;
};

// What the device is and what it is doing.
struct SimDeviceState {
    // Reply to a link query: 4 bytes, then the largest block it takes (u16).
    SimBytes linkQueryPayload = {0, 0, 0, 0, 0xA0, 0x0F};
    // Largest data block it sends.
    uint16_t sendBlockSize = 4000;

    // Data it sends after the next go-on, block by block, each acknowledged.
    SimBytes outbound;
    bool outboundArmed = false;
    bool outboundActive = false;
    size_t outboundOffset = 0;  // start of the block in flight
    size_t outboundBlock = 0;   // its length

    // The device ends the next transfer it sends with a second ACK.
    bool secondClosingAck = false;

    // Data blocks of the transfer the host is sending.
    SimBytes inbound;
    bool inboundActive = false;
};

// What the device saw and did, for tests to check.
struct SimRecords {
    std::vector<SimFrame> received;          // every good frame, handled or not
    std::vector<size_t> inboundBlockSizes;   // of the transfer in progress or last completed
    std::vector<SimBytes> completedInbound;  // data of transfers the host ended with its ACK
    int completedOutbound = 0;               // transfers the device finished with its ACK
    int receiveErrors = 0;                   // bad frames from the host
    SimBytes strayBytes;                     // bytes outside any frame
    std::vector<uint8_t> sentTypes;          // every frame sent, faulty ones included
    bool lineClosed = false;

    size_t CountReceived(uint8_t type) const;
};

class PraxoSimulator;

// What a handler works with. Handlers run on the simulator's thread with its
// state locked; they answer through Reply and must not call the simulator's
// public functions.
class SimContext {
public:
    SimDeviceState& State();
    SimRecords& Records();
    void Reply(uint8_t type, const SimBytes& payload = {});
    // A reply that leaves only after `delay`, for a device that answers twice
    // in a row and must let the host take the first answer before the second.
    void ReplyAfter(std::chrono::milliseconds delay, uint8_t type, const SimBytes& payload = {});
    // Bytes outside any frame (a device's log output), sent after `delay`.
    void SendRawAfter(std::chrono::milliseconds delay, const SimBytes& bytes);

    // The block transfers both ways. StartArmedOutbound sends the first block
    // of the data armed for the next go-on (false when none is armed);
    // StepOutbound sends the next block once the host acknowledged one (false
    // when no transfer is under way); FinishInbound ends the transfer the host
    // sent when its closing ACK arrives and gives its data (none when no
    // transfer was under way).
    bool StartArmedOutbound();
    bool StepOutbound();
    std::optional<SimBytes> FinishInbound();

private:
    friend class PraxoSimulator;
    explicit SimContext(PraxoSimulator& sim) : sim_(sim) {}
    PraxoSimulator& sim_;
};

class PraxoSimulator {
public:
    using Handler = std::function<void(SimContext& context, const SimFrame& request)>;
    using Trace = std::function<void(const std::string& line)>;
    using Ms = std::chrono::milliseconds;

    // Opens a new pseudo-terminal; the link side opens SlavePath().
    PraxoSimulator();
    ~PraxoSimulator();
    PraxoSimulator(const PraxoSimulator&) = delete;
    PraxoSimulator& operator=(const PraxoSimulator&) = delete;

    const std::string& SlavePath() const { return pty_.SlavePath(); }
    void Start();
    void Stop();

    // Installs (or with an empty handler removes) the handler of a frame type.
    void SetHandler(uint8_t type, Handler handler);
    void SetTrace(Trace trace);

    // Changes the device state under the lock.
    void Configure(const std::function<void(SimDeviceState&)>& change);
    void SetLinkBlockSize(uint16_t size);
    void SetSendBlockSize(uint16_t size);
    // The data the device sends, block by block, after the next go-on.
    void QueueOutbound(const SimBytes& data);

    SimFaultPlan& Faults() { return faults_; }

    // Holds both directions of the line to `baud` with `bitsPerByte` bits a
    // byte (start, data and stop bits), as a real serial line would; 0 takes
    // the limit off (the default, so that tests run at the pseudo-terminal's speed).
    void SetLineRate(uint32_t baud, uint32_t bitsPerByte = 11);

    // Unsolicited output: a frame (faults apply) or raw bytes.
    void SendFrame(uint8_t type, const SimBytes& payload = {});
    void SendRaw(const SimBytes& bytes);
    // Closes the master end: the link side sees its line go away.
    void CloseLine();

    SimRecords Records() const;
    void ClearRecords();
    // Waits until `done` holds for the records; false when the time passed first.
    bool WaitUntil(const std::function<bool(const SimRecords&)>& done, Ms timeout) const;

private:
    friend class SimContext;
    struct Pending {
        std::chrono::steady_clock::time_point due;
        SimBytes bytes;
    };

    void InstallLinkHandlers();
    void Run();
    void OnLineByte(uint8_t byte);
    void OnFrame(const SimFrame& frame);
    // Builds, applies the send faults and queues a frame. State lock held.
    void QueueFrame(uint8_t type, const SimBytes& payload, Ms extraDelay = Ms(0));
    void QueueBytes(SimBytes bytes, Ms delay);
    void FlushDue();
    bool WriteAll(const SimBytes& bytes);
    // The time `count` bytes take on the line; zero without a limit.
    std::chrono::nanoseconds LineTime(size_t count) const;
    // Waits until `count` bytes starting now (or when the line is free) have
    // passed the line whose next free moment is `lineFree`.
    void PaceLine(std::chrono::steady_clock::time_point& lineFree, size_t count);
    void CloseMaster();
    void Log(const std::string& line);

    void SendNextOutboundBlock(SimContext& context);

    platform::PtyPair pty_;
    SimFaultPlan faults_;
    FrameReceiver receiver_{kMaxLongPayload};

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    SimDeviceState state_;
    SimRecords records_;
    std::map<uint8_t, Handler> handlers_;
    std::vector<Pending> pending_;
    bool closeRequested_ = false;
    Trace trace_;

    std::atomic<uint64_t> nanosPerByte_{0};
    std::chrono::steady_clock::time_point rxLineFree_{};  // simulator thread only
    std::chrono::steady_clock::time_point txLineFree_{};  // simulator thread only

    platform::Event wake_{platform::Event::Mode::AutoReset};
    platform::Event stop_{platform::Event::Mode::ManualReset};
    std::thread thread_;
};
