/*
 * Provides what the control meets in its tests: devices, ports held by someone else, ports that
 * give no usable answer, and an agent. Devices and dead ports are pseudo-terminals linked under a
 * port name, so the control opens them by that name. Held ports, noisy ports and the agent work in
 * threads that their destructors join, so no thread outlives the object it uses. The waits are
 * kept once as text, which goes into a host's environment as it is and is parsed for links made
 * inside the test.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "agent/messaging/NamedPipeServer.h"
#include "ax_adapter/AgentLink.h"
#include "ax_adapter/CommPort.h"
#include "ax_adapter/tests/DirectLinkTestSupport.h"
#include "platform/PortNamespace.h"
#include "shared_messages/PipeNames.h"

using namespace std::chrono_literals;

AxPraxo::DirectLinkTiming FastTiming() {
    return AxPraxo::DirectLinkTiming::Parse(FastTimingText());
}

std::string FastTimingText() {
    // Short where a wait only bounds a silent port or a port held for good;
    // the byte wait stays as long as the attempt and the busy wait covers a
    // whole query of a silent port, so that a device or another page that
    // answers late on a loaded machine is still waited for.
    return "byte=600,pause=5,attempt=600,write=1000,pipe=5000,window=5000,assign=50,busy=5000,"
           "retry=10";
}

PF_DeviceInfo DeviceNamed(const std::string& name, uint32_t series, uint32_t number) {
    PF_DeviceInfo info;
    info.ulDevID = 0x0A0B0C0D;
    info.devClass = 3;
    std::memcpy(info.strName.data(), name.data(), std::min<size_t>(name.size(), 32));
    // The series takes the top byte and the number the lower 24 bits: series 3 and number 33 give
    // 0x03000021. A number above 0xFFFFFF would run into the series.
    info.ulSerialNum = (series << 24) | number;
    return info;
}

PluggedDevice::PluggedDevice(const std::string& port, const PF_DeviceInfo& info,
                             const std::function<void(PraxoSimulator&)>& beforePlugging)
    : port_(port) {
    device_.SetInfo(info);
    sim_.Start();
    if (beforePlugging) beforePlugging(sim_);
    // Linked last: once the name exists the port can be found and queried, so the simulator must
    // already be running and prepared.
    platform::SetPortLink(port_, sim_.SlavePath(), "USB\\VID_10C4&PID_EA60");
}

PluggedDevice::~PluggedDevice() {
    // The name goes first, so that nobody finds the port while the simulator stops.
    Unplug();
    sim_.Stop();
}

void PluggedDevice::Unplug() { platform::RemovePortLink(port_); }

HeldPort::HeldPort(const std::string& port, std::optional<AxPraxo::Milliseconds> hold) {
    std::error_code error;
    port_ = platform::SerialPort::Open(AxPraxo::PortDevicePath(port), error);
    if (!port_) throw std::runtime_error("cannot hold " + port + ": " + error.message());
    if (hold)
        releaser_ = std::thread([this, hold] {
            std::this_thread::sleep_for(*hold);
            Release();
        });
}

HeldPort::~HeldPort() {
    // With a hold time this waits until the time has passed, even after an early Release.
    if (releaser_.joinable()) releaser_.join();
}

void HeldPort::Release() {
    // The test and the releasing thread may both get here; the second reset finds nothing left to
    // close.
    std::lock_guard lock(mutex_);
    port_.reset();
}

DeadPort::DeadPort(const std::string& port, bool streamNoise) {
    platform::SetPortLink(port, pty_.SlavePath());
    if (!streamNoise) return;
    ::fcntl(pty_.MasterFd(), F_SETFL, ::fcntl(pty_.MasterFd(), F_GETFL) | O_NONBLOCK);
    noise_ = std::thread([this] {
        const uint8_t text[] = "no frame start here, only text\r\n";
        while (!stop_) {
            // Blocks while the line's buffer is full; nobody reads it between queries.
            if (::write(pty_.MasterFd(), text, sizeof text - 1) < 0) {
                // The poll is bounded, so a full buffer cannot keep the thread from seeing stop_.
                pollfd item{pty_.MasterFd(), POLLOUT, 0};
                ::poll(&item, 1, 20);
            }
        }
    });
}

DeadPort::~DeadPort() {
    stop_ = true;
    if (noise_.joinable()) noise_.join();
}

std::string InfoReply(const PF_DeviceInfo& info, size_t length) {
    const PF_DeviceInfo::Wire wire = info.Encode();
    std::string reply(wire.begin(), wire.end());
    // A smaller length cuts the record short and a larger one pads it with zeros, for replies of
    // the wrong size.
    reply.resize(length, '\0');
    return reply;
}

FakeAgent::FakeAgent(Reply reply, Window window) : reply_(std::move(reply)) {
    window_ = std::make_unique<platform::EndpointServer>(AxPraxo::kAgentWindowClass);
    windowThread_ = std::thread([this, window] {
        window_->Run(stop_, [this, window](const platform::EndpointMessage& message) {
            std::lock_guard lock(mutex_);
            messages_.push_back(message.message);
            return window == Window::Answers ? std::optional<uint32_t>(1) : std::nullopt;
        });
    });
    auto pipe = std::make_shared<Zuv::Service::CNamedPipeServer>();
    if (!pipe->Create(Zuv::Service::kDeviceQueryPipeName))
        throw std::runtime_error("no agent pipe");
    // The pipe exists before its thread starts, and the thread's copy of the pointer keeps it
    // alive after the constructor returns.
    pipeThread_ = std::thread([this, pipe] {
        int index = 0;
        while (pipe->WaitForClient({&stop_}, index)) {
            std::string request;
            if (!pipe->ReadRequest(request)) continue;
            std::optional<std::string> answer;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            // Called without the lock, so a slow reply does not block PipeRequests. The request is
            // already recorded, so whoever gets the answer finds it in the list.
            answer = reply_(request);
            if (answer) pipe->WriteReply(*answer, {&stop_});
        }
        pipe->Close();
    });
}

FakeAgent::~FakeAgent() {
    // One event ends both loops; it has to be set before the joins, which would otherwise wait for
    // good.
    stop_.Set();
    windowThread_.join();
    pipeThread_.join();
}

std::vector<std::string> FakeAgent::PipeRequests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<uint32_t> FakeAgent::WindowMessages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}
