// The device link's serial port: one COM port opened through the port
// namespace, reads that a stop event can end (served from a read-ahead
// buffer filled with what the line has), a write with a time-out,
// line control, a watch thread that notices a lost port (woken by the line's
// own events, so an idle port costs nothing) and reopens it when the same
// device comes back, and a process-wide table through which an open port
// outlives Close and is reused by the next Open of the same path.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device_link/CommTiming.h"
#include "platform/Event.h"
#include "platform/SerialPort.h"

class CCommPort {
public:
    enum ReadStatus {
        kReadOk = 0,
        kReadClosed = 1,  // port closed or the read failed
        kReadStopped = 2,
        kReadTimeout = 3,
        kReadDsrLost = 4,
        kReadPortLost = 5,
    };
    static constexpr uint32_t kInfiniteTimeout = 0xFFFFFFFF;
    static constexpr int kSharedPortCount = 16;
    static constexpr int kInvalidHandle = -1;
    // Bytes one read of the line may take ahead.
    static constexpr size_t kReadAheadSize = 4096;

    explicit CCommPort(bool watchDsr, CommTiming timing = {});
    ~CCommPort();
    CCommPort(const CCommPort&) = delete;
    CCommPort& operator=(const CCommPort&) = delete;

    // Opens `name` ("COMn" through the port namespace, otherwise a device
    // path) with the DCB codes given (parity 0-4, stop bits 0 = one, 2 = two)
    // and starts the port-watch thread. Reuses the shared table's descriptor
    // when the same path is still open there.
    bool Open(const char* name, uint32_t baud, uint8_t byteSize, uint8_t parity, uint8_t stopBits,
              int readLength);
    // Open with the stored name, rate and framing and a read length of 1.
    bool OpenConfigured();

    bool GetDcb(platform::SerialSettings* out);
    // The opened path, null while no descriptor is held.
    const char* GetPortPath() const;
    bool IsAvailable() const { return true; }
    bool Write(const void* data, uint32_t length);
    // The descriptor in use, kInvalidHandle when none.
    int GetHandle() const;

    // Reads one byte; returns a ReadStatus. `stop` may be null; timeoutMs may
    // be kInfiniteTimeout. Safe to call from one reader thread while other
    // threads write or purge and the watch thread reopens the port.
    int ReadByte(uint8_t* byte, uint32_t* count, platform::Event* stop, uint32_t timeoutMs);
    // The same reader's way to take every byte read ahead at once (reading
    // the line first when none is): *data stays valid until the next read.
    int ReadChunk(const uint8_t** data, size_t* count, platform::Event* stop, uint32_t timeoutMs);
    // Reads until the read length is collected or the time passes; `data`
    // receives the bytes collected either way.
    int ReadBlock(std::vector<uint8_t>* data, uint32_t* count, platform::Event* stop,
                  uint32_t timeoutMs);
    int ReadBlockNoStop(std::vector<uint8_t>* data, uint32_t* count, uint32_t timeoutMs) {
        return ReadBlock(data, count, nullptr, timeoutMs);
    }

    bool ClearInput();
    void SetReadLength(int length) { readLength_ = length; }
    bool SetDtr(bool on);
    bool SetRts(bool on);
    bool SetCtsFlow(bool on);
    uint32_t TakeBytesRead();
    uint32_t TakeBytesWritten();
    // Stores the rate (0 included). 0 returns the port's current rate and
    // changes nothing; otherwise applies it and returns 1. 0 on failure.
    uint32_t SetBaudRate(uint32_t baud);
    // Keeps the caller's pointer; it is read only by OpenConfigured.
    void SetPortName(const char* name) { portName_ = name; }

    // Stops the watch thread; the descriptor stays open in the shared table.
    void Close();
    // Closes the descriptor and frees its table entry.
    bool CloseHandle();
    // Closes the shared descriptor of exactly the named port (COM1 never
    // matches COM10): 0, or -1 when the table has no open descriptor for it.
    int CloseSharedByName(const char* name);
    // Cuts the shared descriptor of exactly the named port at once, from any
    // thread and without waiting for the session that uses it (the device was
    // unplugged): its reads and writes end as closed, the port is never
    // reopened, and only a new Open reaches whatever now has the name. False
    // when the table has no open descriptor for it.
    static bool AbortSharedByName(const char* name);
    void CloseAllShared();
    bool IsOpen() const { return isOpen_; }
    // Whether the port was cut or closed under the session that opened it
    // (the device was unplugged): nothing on it will answer again.
    bool IsCut() const;

    uint32_t LastError() const { return lastError_; }

    // Maps a port name to the path that is opened: "COMn" (any case, also
    // "\\.\COMn") to its link in the port namespace, anything else unchanged.
    // Empty for a COM name that is not a valid port name.
    static std::string PortPathFor(const std::string& name);

private:
    using PortPtr = std::shared_ptr<platform::SerialPort>;

    PortPtr CurrentPort() const;
    template <typename Change>
    bool ChangeSettings(Change change);
    int MapReadStatus(const platform::SerialIo& io);
    // Makes sure the read-ahead holds bytes of the current input session,
    // reading the line when it holds none; a ReadStatus.
    int FillReadAhead(platform::Event* stop, uint32_t timeoutMs);
    // Takes what the line holds into the read-ahead without waiting: Ok, a
    // Timeout when it holds nothing, or what ended the read.
    platform::SerialIo TakeInput(platform::SerialPort& port);
    // Bytes read ahead belong to one input session: a purge, a new open, a
    // loss and a reopen each start another, and the reader drops what it
    // holds of an earlier one.
    void StartInputSession() { ++inputSession_; }
    void StopWatch();
    void WatchLoop();
    enum class ReopenResult { Reopened, NotYet, Cut };
    ReopenResult Reopen(const PortPtr& lostPort);

    const bool watchDsr_;
    const CommTiming timing_;

    // port_, portPath_ and portTarget_ are guarded by the shared table's
    // lock: the watch thread replaces the port while the reader and writers
    // take it.
    PortPtr port_;
    std::string portPath_;
    // Where the port's link in the namespace pointed when it was opened
    // (empty for a path that is not a link): a lost port is reopened only
    // while its link still points there.
    std::string portTarget_;

    // The read-ahead, used by the one reader thread only.
    std::vector<uint8_t> readAhead_ = std::vector<uint8_t>(kReadAheadSize);
    size_t readAheadBegin_ = 0;
    size_t readAheadEnd_ = 0;
    uint64_t readAheadSession_ = 0;
    std::atomic<uint64_t> inputSession_{0};
    // Held while the reader takes bytes from the line and while a purge runs,
    // so that every byte taken is known to come from before or after a purge;
    // never held during a wait.
    std::mutex inputMutex_;

    int readLength_ = 1;
    std::thread watchThread_;
    platform::Event watchStopEvent_{platform::Event::Mode::ManualReset};
    platform::Event dsrLostEvent_{platform::Event::Mode::ManualReset};
    platform::Event portLostEvent_{platform::Event::Mode::ManualReset};
    std::mutex settingsMutex_;  // guards savedDcb_, which the watch thread reapplies
    platform::SerialSettings savedDcb_;
    std::atomic<uint32_t> lastError_{0};
    std::atomic<uint32_t> bytesRead_{0};
    std::atomic<uint32_t> bytesWritten_{0};
    uint32_t baudRate_ = 115200;
    const char* portName_ = "COM3";
    uint8_t byteSize_ = 8;
    uint8_t parity_ = 0;
    uint8_t stopBits_ = 2;
    bool isOpen_ = false;
};
