// The receive thread: reads what the serial port has, a chunk at a time, and
// hands it to the installed sink. It runs for as long as the link is open and
// is stopped (never killed) through the stop event that the port's reads watch.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "platform/Event.h"

class CCommPort;

// What the receive thread feeds. Called on the receive thread only; it must
// return quickly and must not call back into the library.
class IByteSink {
public:
    virtual ~IByteSink() = default;
    virtual void OnReceivedByte(uint8_t byte) = 0;
    // The bytes of one chunk, in the order they came.
    virtual void OnReceivedBytes(const uint8_t* data, size_t size) {
        for (size_t i = 0; i < size; ++i) OnReceivedByte(data[i]);
    }
};

class CReceiveThread {
public:
    CReceiveThread() = default;
    ~CReceiveThread();
    CReceiveThread(const CReceiveThread&) = delete;
    CReceiveThread& operator=(const CReceiveThread&) = delete;

    // Starts reading `port` (a running thread is stopped first). The port must
    // outlive the thread: stop the thread before closing or destroying it.
    void Start(CCommPort& port);
    // Signals the stop event and joins the thread; nothing when none runs.
    void Stop();
    bool IsRunning() const { return thread_.joinable(); }
    // True once the thread has ended by itself (read failure, port closed or lost).
    bool HasEnded() const { return ended_; }

    // Bytes read while no sink is installed are dropped.
    void InstallSink(IByteSink* sink) { sink_ = sink; }
    void RemoveSink() { sink_ = nullptr; }
    // How many bytes have been dropped so far, over every run of the thread.
    uint64_t DroppedBytes() const { return dropped_; }

private:
    void Run(CCommPort* port);

    std::thread thread_;
    platform::Event stopEvent_{platform::Event::Mode::ManualReset};
    std::atomic<IByteSink*> sink_{nullptr};
    std::atomic<bool> ended_{false};
    std::atomic<uint64_t> dropped_{0};
};
