/*
 * Wraps one serial port that can be closed and opened again under the same name and settings.
 * Initialize stores both and Reconnect reuses them through Open, which also decides the busy flag.
 * Write and Read set the broken flag when the line fails but leave the port as it is; a later
 * successful Open clears the flag.
 */
#include "ax_adapter/CommPort.h"

#include "platform/PortNamespace.h"

namespace AxPraxo {

std::string PortDevicePath(const std::string& name) {
    if (!platform::IsPortName(name)) return name;
    try {
        const auto link = platform::PortLinkPath(name);
        return link ? link->string() : std::string();
    } catch (const std::exception&) {
        return {};  // no usable runtime folder
    }
}

bool CCommPort::Initialize(const std::string& name, uint32_t baudRate, uint8_t byteSize,
                           uint8_t parity, uint8_t stopBits) {
    name_ = name;
    settings_ = platform::SerialSettings{};
    settings_.baudRate = baudRate;
    settings_.byteSize = byteSize;
    settings_.parity = parity;
    settings_.stopBits = stopBits;
    return Open();
}

bool CCommPort::Reconnect() { return Open(); }

bool CCommPort::Open() {
    // The old handle goes first: the port is opened exclusively, so a handle still held could make
    // this open fail as busy.
    port_.reset();
    busy_ = false;
    const std::string path = PortDevicePath(name_);
    if (path.empty()) return false;
    std::error_code error;
    auto port = platform::SerialPort::Open(path, error);
    if (!port) {
        busy_ = error == std::errc::operation_would_block;
        return false;
    }
    // busy_ stays false here, so CDeviceLink gives up at once instead of retrying.
    if (!port->Apply(settings_, error)) return false;
    port_ = std::move(port);
    broken_ = false;
    return true;
}

bool CCommPort::Write(const uint8_t* data, size_t size) {
    if (!port_) return false;
    const platform::SerialIo io = port_->Write(data, size, {}, timing_.writeLimit);
    if (io.status == platform::SerialStatus::Ok && io.bytes == size) return true;
    // A time-out leaves the port usable for the next attempt; any other outcome, an Ok with too
    // few bytes included, marks it for reopening.
    if (io.status != platform::SerialStatus::Timeout) broken_ = true;
    return false;
}

ReadStatus CCommPort::Read(uint8_t& byte, Milliseconds timeout) {
    if (!port_) return ReadStatus::Failure;
    const platform::SerialIo io = port_->Read(&byte, 1, {}, timeout);
    switch (io.status) {
        case platform::SerialStatus::Ok:
            return ReadStatus::Ok;
        case platform::SerialStatus::Timeout:
            return ReadStatus::Timeout;
        case platform::SerialStatus::Lost:
        case platform::SerialStatus::Closed:
            broken_ = true;
            return ReadStatus::PortLost;
        default:
            broken_ = true;
            return ReadStatus::Failure;
    }
}

bool CCommPort::ClearInputBuffer() {
    std::error_code error;
    return port_ && port_->PurgeInput(error);
}

}  // namespace AxPraxo
