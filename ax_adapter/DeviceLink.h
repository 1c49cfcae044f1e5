// The control's direct query of a device: one device-information request
// over its own serial port, the reply gathered and checked, the record
// unpacked; and the scan over every port for the first device that answers.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ax_adapter/CommPort.h"
#include "ax_adapter/DirectLinkTiming.h"
#include "device_link/Records.h"

namespace AxPraxo {

enum ResultCode {
    ERR_RESULT_OK = 0,
    ERR_INVALID_ARGS = 1,
    ERR_COMM_WRITE_FAILURE = 2,
    ERR_COMM_READ_FAILURE = 3,
    ERR_UNEXPECTED_RESPONSE_FORMAT = 4,
    ERR_TIMEOUT = 5,
    ERR_COMM_NOT_AVAILABLE = 6,
    ERR_HWERROR = 7,
    ERR_CRC_ERROR = 8,
    // Another program held the port for longer than the control waits for it.
    ERR_PORT_BUSY = 9,
};

inline constexpr uint8_t kCommandGetInfo = 0x81;
inline constexpr uint32_t kLinkBaudRate = 921600;

// The record in the first 49 bytes of a block; nothing for 48 bytes or fewer.
std::optional<PF_DeviceInfo> DeviceInfoFromBlock(std::span<const uint8_t> block);

// The request frame of a command without payload: start, address 0, the
// command, length 0 and the CRC-8 of those four bytes.
std::vector<uint8_t> BuildRequest(uint8_t command);

// One query's hold on a port: opened by the constructor (waiting, within the
// timing's bound or the one given, while another program has the port) and
// closed with the object, so that nobody is locked out of the device between
// queries.
class CDeviceLink {
public:
    CDeviceLink(const std::string& portName, const DirectLinkTiming& timing);
    CDeviceLink(const std::string& portName, const DirectLinkTiming& timing, Milliseconds busyWait);
    CDeviceLink(const CDeviceLink&) = delete;
    CDeviceLink& operator=(const CDeviceLink&) = delete;

    bool IsOpen() const { return open_; }
    // Not open because another program held the port all the while.
    bool IsBusy() const { return !open_ && port_.IsBusy(); }
    // ERR_RESULT_OK with the device's record, or why not.
    int GetInfo(PF_DeviceInfo& out);

private:
    int _transact(uint8_t command, std::vector<uint8_t>& reply);
    int _read_frame(std::vector<uint8_t>& frame);

    DirectLinkTiming timing_;
    CCommPort port_;
    bool open_ = false;
    std::recursive_mutex lock_;
};

// The ports of the namespace, in the order of their numbers.
std::vector<std::string> GetComPortList();

// Asks each free port in turn, then the ports another program held, opening
// each as soon as it is let go within one busy wait for all of them; the
// first that answers gives its name and record (ERR_RESULT_OK). When none
// answers: ERR_PORT_BUSY if a port stayed busy (a device may be there), else
// ERR_COMM_NOT_AVAILABLE.
int ScanForDevice(std::string& portName, PF_DeviceInfo& out, const DirectLinkTiming& timing);

}  // namespace AxPraxo
