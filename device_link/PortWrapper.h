// The seam between the link layer and a port: the link writes through a
// CAbstractComPort and receives bytes from it through its CComRxHandler.
// CPortWrapper is that port over the library's serial port.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "device_link/ReceiveThread.h"

class CCommPort;

// The receiving side of a link: takes one byte, returns -1 when the byte was
// taken and the byte's value when it is not part of a frame.
class CComRxHandler {
public:
    // Gets, in order, each byte of a chunk that is not part of a frame.
    using OutsideByte = std::function<void(uint8_t byte)>;

    virtual ~CComRxHandler() = default;
    virtual int OnByte(uint8_t byte) = 0;
    // Takes a chunk of received bytes as OnByte would take them one by one.
    virtual void OnBytes(const uint8_t* data, size_t size, const OutsideByte& outside) {
        for (size_t i = 0; i < size; ++i) {
            if (OnByte(data[i]) != -1) outside(data[i]);
        }
    }
};

// The sending side of a link, called when the port could take more data.
class CComTxHandler {
public:
    virtual ~CComTxHandler() = default;
    virtual int OnTransmit() = 0;
};

class CAbstractComPort {
public:
    virtual ~CAbstractComPort() = default;
    // 1 when every byte was written, 0 otherwise.
    virtual int Write(const void* data, uint32_t length) = 0;
    virtual void ResetPort() = 0;
    virtual uint32_t SetBaudRate(uint32_t baud) = 0;
    virtual bool IsOpen() const = 0;

    // Handlers are not owned. Set from the caller's thread while the receive
    // thread may be dispatching, hence atomic.
    void SetRxHandler(CComRxHandler* handler) { rxHandler_ = handler; }
    void SetTxHandler(CComTxHandler* handler) { txHandler_ = handler; }
    CComRxHandler* RxHandler() const { return rxHandler_; }
    CComTxHandler* TxHandler() const { return txHandler_; }

private:
    std::atomic<CComRxHandler*> rxHandler_{nullptr};
    std::atomic<CComTxHandler*> txHandler_{nullptr};
};

class CPortWrapper : public CAbstractComPort, public IByteSink {
public:
    // Gets every byte the link does not take (stray bytes, foreign frames,
    // everything while the link is disabled). Runs on the receive thread.
    using ByteHook = std::function<void(uint8_t byte)>;

    // The serial port is not owned and outlives the wrapper.
    explicit CPortWrapper(CCommPort* serialPort) : serialPort_(serialPort) {}

    int Write(const void* data, uint32_t length) override;
    void ResetPort() override {}
    uint32_t SetBaudRate(uint32_t baud) override;
    bool IsOpen() const override { return open_; }

    void SetOpen(bool open) { open_ = open; }
    void SetByteHook(ByteHook hook);
    CCommPort* SerialPort() const { return serialPort_; }

    // The receive dispatch: the link first, the byte hook for what it leaves.
    void OnReceivedByte(uint8_t byte) override;
    void OnReceivedBytes(const uint8_t* data, size_t size) override;

private:
    void ToByteHook(uint8_t byte);

    CCommPort* serialPort_;
    std::atomic<bool> open_{false};
    std::mutex hookMutex_;
    ByteHook byteHook_;
};
