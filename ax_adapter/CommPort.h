// The control's own serial port: opens a port of the namespace by its name
// ("COM7" or "\\.\COM7") or a device by its path, exclusively (telling a port
// another program holds from one that is not there), reads one byte at a time
// with a time-out and writes whole requests. A read or write that finds the
// line gone marks the port broken; the owner reopens it by name when it next
// needs it (no thread watches the port behind the owner's back).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ax_adapter/DirectLinkTiming.h"
#include "platform/SerialPort.h"

namespace AxPraxo {

enum class ReadStatus { Ok = 0, Failure = 1, Timeout = 3, PortLost = 5 };

class CCommPort {
public:
    explicit CCommPort(const DirectLinkTiming& timing) : timing_(timing) {}
    ~CCommPort() = default;
    CCommPort(const CCommPort&) = delete;
    CCommPort& operator=(const CCommPort&) = delete;

    // Opens the port raw with these settings (parity and stop bits in their
    // DCB codes) and keeps name and settings for Reconnect.
    bool Initialize(const std::string& name, uint32_t baudRate, uint8_t byteSize, uint8_t parity,
                    uint8_t stopBits);
    // Opens the same port again with the same settings.
    bool Reconnect();
    bool IsOpen() const { return port_ != nullptr; }
    // The last open failed because another program has the port open.
    bool IsBusy() const { return busy_; }
    bool IsBroken() const { return broken_; }

    // Sends all bytes within the write limit; false when the port is closed,
    // the time passes or the line fails.
    bool Write(const uint8_t* data, size_t size);
    // One byte, or Timeout when none comes within `timeout`.
    ReadStatus Read(uint8_t& byte, Milliseconds timeout);
    // Drops what was received and not read yet.
    bool ClearInputBuffer();

private:
    bool Open();

    DirectLinkTiming timing_;
    std::string name_;
    platform::SerialSettings settings_;
    std::unique_ptr<platform::SerialPort> port_;
    bool broken_ = false;
    bool busy_ = false;
};

// The device path a port name stands for: a namespace port ("COMn", bare or
// behind "\\.\") is its link in `ports/`; any other name is taken as a path.
// Empty for a namespace-like name that is not a valid port.
std::string PortDevicePath(const std::string& name);

}  // namespace AxPraxo
