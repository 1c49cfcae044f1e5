#include "agent/pipes/DevicePipes.h"

#include <tinyxml.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "agent/tasks/TaskNvxCommand.h"
#include "foundation/TextUtils.h"
#include "foundation/XmlDocument.h"
#include "platform/Clock.h"

namespace Zuv::Service {

namespace {

constexpr unsigned kLogLevel = 88;

// What a UIN request and its task share. The task may still run after the
// pipe has given up waiting; it then answers into this state, which lives as
// long as either side holds it, and nobody reads the late answer.
struct UinExchange {
    platform::Event done{platform::Event::Mode::ManualReset, false};
    std::string reply;
    // Taken by the task as it starts on the device, or by the pipe giving up
    // first: then the task sends nothing.
    std::atomic<bool> claim{false};
};

// The pass-through task with the exchange it answers into.
class CUinExchangeTask final : public Zuv::ITaskQueueItem {
public:
    CUinExchangeTask(std::shared_ptr<UinExchange> exchange, std::wstring port,
                     Nvx::Hw::CPraxoAdapter* adapter, std::string request,
                     ZR480::Greyfin::ILogClient* logger, const Praxo::DeviceTaskSettings& settings)
        : exchange_(std::move(exchange)),
          task_(std::move(port), adapter, std::move(request), logger, &exchange_->done,
                &exchange_->reply, settings, &exchange_->claim) {}

    void Run(const Zuv::StopHandles& stops) override { task_.Run(stops); }
    bool IsAutoDelete() override { return true; }
    void OnDropped() override { task_.OnDropped(); }

private:
    std::shared_ptr<UinExchange> exchange_;
    Praxo::CTaskNvxCommand task_;
};

}  // namespace

std::wstring ReadRequestUin(const std::string& request) {
    TiXmlDocument document;
    if (!ZR480::Utilities::ParseXmlDocument(document, request)) return {};
    const TiXmlElement* root = document.RootElement();
    const TiXmlElement* uin = root ? root->FirstChildElement("UIN") : nullptr;
    const char* text = uin ? uin->GetText() : nullptr;
    return text ? ZR480::Utilities::FromUtf8(text) : std::wstring();
}

nvx_command_pipe::nvx_command_pipe(std::string name, IDeviceDirectory& devices,
                                   ZR480::Greyfin::ILogClient* logger, DevicePipeSettings settings)
    : devices_(devices),
      logger_(logger),
      settings_(std::move(settings)),
      server_(kRequestLimit, settings_.acceptRetryDelay, settings_.clientTimeout),
      thread_(std::move(name), server_,
              [this](const std::string& request) { return _handle_request(request); }) {}

void nvx_command_pipe::Start() {
    if (logger_)
        logger_->Trace(kLogLevel, "Zuv::Service::nvx_command_pipe::_thread_fn() - started");
    thread_.Start();
}

std::string nvx_command_pipe::_handle_request(const std::string& request) {
    const std::wstring uin = ReadRequestUin(request);
    if (uin.empty()) return {};
    const std::wstring port = devices_.FindPortByUin(uin);
    if (port.empty()) return {};

    auto exchange = std::make_shared<UinExchange>();
    devices_.PushDeviceTask(new CUinExchangeTask(exchange, port, devices_.Adapter(), request,
                                                 logger_, settings_.deviceTasks));
    const int ended =
        platform::WaitAny({exchange->done, thread_.StopEvent()}, settings_.uinAnswerLimit);
    if (ended == 0) return exchange->reply;
    // The client is told the request failed: a task that has not started
    // must not carry it out later. One already talking to the device
    // finishes its exchange, and its answer is dropped.
    exchange->claim = true;
    if (ended == platform::kWaitTimeout && logger_) {
        logger_->Warning(kLogLevel,
                         "Zuv::Service::nvx_command_pipe::_handle_request() - no answer of %s "
                         "within %lld ms",
                         ZR480::Utilities::ToUtf8(port).c_str(),
                         static_cast<long long>(settings_.uinAnswerLimit.count()));
    }
    return {};
}

praxo_command_pipe::praxo_command_pipe(std::string name, IDeviceDirectory& devices,
                                       DevicePipeSettings settings)
    : devices_(devices),
      settings_(std::move(settings)),
      server_(kRequestLimit, settings_.acceptRetryDelay, settings_.clientTimeout),
      thread_(std::move(name), server_,
              [this](const std::string& request) { return _handle_request(request); }) {}

std::string praxo_command_pipe::_handle_request(const std::string& request) {
    std::wstring port;
    for (const char c : request) port += static_cast<wchar_t>(static_cast<unsigned char>(c));
    const auto deadline = platform::SteadyNow() + settings_.deviceInfoLimit;
    for (;;) {
        device_state device;
        if (devices_.DeviceByPort(port, device) && !device.info.strName.empty()) {
            const auto record = device.info.ToDescriptor();
            return std::string(record.begin(), record.end());
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - platform::SteadyNow());
        if (left <= std::chrono::milliseconds::zero()) return {};
        if (thread_.StopEvent().Wait(std::min(left, settings_.deviceInfoRetry))) return {};
    }
}

}  // namespace Zuv::Service
