#include "ax_adapter/DeviceLink.h"

#include <algorithm>
#include <thread>

#include "ax_adapter/ReplyFrameReader.h"
#include "device_link/Crc.h"
#include "device_link/Frame.h"
#include "platform/Clock.h"
#include "platform/PortNamespace.h"

namespace AxPraxo {

std::optional<PF_DeviceInfo> DeviceInfoFromBlock(std::span<const uint8_t> block) {
    if (block.size() < PF_DeviceInfo::kWireSize) return std::nullopt;
    PF_DeviceInfo::Wire wire;
    std::copy_n(block.begin(), wire.size(), wire.begin());
    return PF_DeviceInfo::Decode(wire);
}

std::vector<uint8_t> BuildRequest(uint8_t command) {
    std::vector<uint8_t> request{kFrameStart, 0x00, command, 0x00};
    uint8_t crc = 0;
    for (uint8_t byte : request) crc = Crc8Update(byte, crc);
    request.push_back(crc);
    return request;
}

CDeviceLink::CDeviceLink(const std::string& portName, const DirectLinkTiming& timing)
    : CDeviceLink(portName, timing, timing.busyWait) {}

CDeviceLink::CDeviceLink(const std::string& portName, const DirectLinkTiming& timing,
                         Milliseconds busyWait)
    : timing_(timing), port_(timing) {
    const auto deadline = platform::SteadyNow() + busyWait;
    open_ = port_.Initialize(portName, kLinkBaudRate, 8, 0, 0);
    while (!open_ && port_.IsBusy() && platform::SteadyNow() < deadline) {
        std::this_thread::sleep_for(timing_.busyRetry);
        open_ = port_.Reconnect();
    }
    if (open_) port_.ClearInputBuffer();
}

int CDeviceLink::GetInfo(PF_DeviceInfo& out) {
    std::vector<uint8_t> reply;
    const int result = _transact(kCommandGetInfo, reply);
    if (result != ERR_RESULT_OK) return result;
    const auto info = DeviceInfoFromBlock(reply);
    if (!info) return ERR_UNEXPECTED_RESPONSE_FORMAT;
    out = *info;
    return ERR_RESULT_OK;
}

int CDeviceLink::_transact(uint8_t command, std::vector<uint8_t>& reply) {
    reply.clear();
    if (!open_) return IsBusy() ? ERR_PORT_BUSY : ERR_COMM_NOT_AVAILABLE;
    std::lock_guard lock(lock_);
    // A line that failed since the last query is opened again by its name, so
    // that a device unplugged and plugged back answers on a kept link.
    if (port_.IsBroken() && !port_.Reconnect()) return ERR_COMM_NOT_AVAILABLE;
    // None of the request's bytes after the start byte needs stuffing.
    const std::vector<uint8_t> request = BuildRequest(command);
    for (int attempt = 0; attempt < timing_.attempts; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(timing_.attemptPause);
        if (!port_.Write(request.data(), request.size())) continue;
        std::vector<uint8_t> frame;
        if (_read_frame(frame) != ERR_RESULT_OK) continue;
        if (auto payload = AcceptReply(frame, command)) {
            reply = std::move(*payload);
            break;
        }
    }
    // The caller tells an answer by its payload.
    return ERR_RESULT_OK;
}

int CDeviceLink::_read_frame(std::vector<uint8_t>& frame) {
    std::lock_guard lock(lock_);
    frame.clear();
    ReplyFrameReader reader;
    const auto deadline = platform::SteadyNow() + timing_.attemptLimit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<Milliseconds>(deadline - platform::SteadyNow());
        if (left <= Milliseconds(0)) return ERR_TIMEOUT;
        uint8_t byte = 0;
        const ReadStatus status = port_.Read(byte, std::min(timing_.byteWait, left));
        if (status == ReadStatus::Timeout) return ERR_TIMEOUT;
        if (status != ReadStatus::Ok) return ERR_COMM_READ_FAILURE;
        if (reader.Feed(byte) == ReplyFrameReader::Step::Complete) {
            frame = reader.Frame();
            return ERR_RESULT_OK;
        }
    }
}

std::vector<std::string> GetComPortList() {
    std::vector<std::string> names;
    try {
        for (const platform::PortEntry& entry : platform::ListPorts()) names.push_back(entry.name);
    } catch (const std::exception&) {
        // no usable runtime folder: no ports
    }
    return names;
}

int ScanForDevice(std::string& portName, PF_DeviceInfo& out, const DirectLinkTiming& timing) {
    // A port held by another program costs no wait while a free one may
    // answer, and all the held ones share one wait, so that a call is never
    // held for a busy wait per port.
    const auto deadline = platform::SteadyNow() + timing.busyWait;
    std::vector<std::string> held = GetComPortList();
    for (bool first = true;; first = false) {
        if (!first) std::this_thread::sleep_for(timing.busyRetry);
        std::vector<std::string> stillHeld;
        for (const std::string& port : held) {
            // Each link closes its port before the next one is tried.
            CDeviceLink link(port, timing, Milliseconds(0));
            if (link.IsBusy()) {
                stillHeld.push_back(port);
            } else if (link.GetInfo(out) == ERR_RESULT_OK) {
                portName = port;
                return ERR_RESULT_OK;
            }
        }
        held = std::move(stillHeld);
        if (held.empty()) return ERR_COMM_NOT_AVAILABLE;
        if (platform::SteadyNow() >= deadline) return ERR_PORT_BUSY;
    }
}

}  // namespace AxPraxo
