// Test helpers of the control: simulated devices plugged into the port
// namespace, ports that stay silent or stream noise, short waits, and a fake
// agent (its window and its device-query pipe).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ax_adapter/DirectLinkTiming.h"
#include "device_link/Records.h"
#include "platform/Endpoint.h"
#include "platform/Pty.h"
#include "platform/SerialPort.h"
#include "tools/praxo-sim/PraxoSimulator.h"
#include "tools/praxo-sim/SimDevice.h"

AxPraxo::DirectLinkTiming FastTiming();
// The same as the control's environment setting.
std::string FastTimingText();

PF_DeviceInfo DeviceNamed(const std::string& name, uint32_t series, uint32_t number);

// A simulated device on a pseudo-terminal, plugged in as `port` once
// `beforePlugging` (when given) has prepared it.
class PluggedDevice {
public:
    PluggedDevice(const std::string& port, const PF_DeviceInfo& info,
                  const std::function<void(PraxoSimulator&)>& beforePlugging = {});
    ~PluggedDevice();
    PraxoSimulator& Sim() { return sim_; }
    void Unplug();
    size_t InfoRequests() const { return sim_.Records().CountReceived(0x81); }

private:
    std::string port_;
    PraxoSimulator sim_;
    SimDevice device_{sim_};
};

// The port (a port name, or a device's path) held open by someone else
// (another page's control, the agent) until Release, or for `hold` from
// construction when it is given.
class HeldPort {
public:
    explicit HeldPort(const std::string& port, std::optional<AxPraxo::Milliseconds> hold = {});
    ~HeldPort();
    void Release();

private:
    std::unique_ptr<platform::SerialPort> port_;
    std::mutex mutex_;
    std::thread releaser_;
};

// A port whose other end never answers, or streams bytes that never make a frame.
class DeadPort {
public:
    DeadPort(const std::string& port, bool streamNoise);
    ~DeadPort();

private:
    platform::PtyPair pty_;
    std::atomic<bool> stop_{false};
    std::thread noise_;
};

// The agent as the control sees it: the window of class "AgentZUVWindow"
// (messages recorded, and answered unless the agent is hung) and the
// device-query pipe, answering each request with what `reply` gives
// (nothing: no reply at all).
class FakeAgent {
public:
    using Reply = std::function<std::optional<std::string>(const std::string& request)>;
    enum class Window { Answers, Hung };
    explicit FakeAgent(Reply reply, Window window = Window::Answers);
    ~FakeAgent();

    std::vector<std::string> PipeRequests() const;
    std::vector<uint32_t> WindowMessages() const;

private:
    Reply reply_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<uint32_t> messages_;
    platform::Event stop_;
    std::unique_ptr<platform::EndpointServer> window_;
    std::thread windowThread_;
    std::thread pipeThread_;
};

std::string InfoReply(const PF_DeviceInfo& info, size_t length = PF_DeviceInfo::kWireSize);
