// The forced update of one device: makes sure the device can be opened, asks
// the update server for the device's complete object list and hands the ids
// on, so that every object is downloaded and written again. Nothing is erased
// here: the update that writes the downloaded, checked set erases the device
// first. The device is opened on the device queue, never beside another
// device task.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/tasks/OnDeviceTask.h"
#include "platform/Event.h"
#include "update/tasks/ServerTaskSettings.h"
#include "update/tasks/ServiceTask.h"

namespace Zuv {
class CTaskQueue;
}

namespace Zuv::Service {

class CFirmwareInfoSource;
class CLocalStoreCleanerThread;

// What the device part tells the waiting forced update; shared, so that a
// device part that runs after the wait was given up still has it.
struct device_open_outcome {
    platform::Event done{platform::Event::Mode::ManualReset, false};
    std::atomic<bool> opened{false};
};

class TaskForceUpdateFirmware final : public CServiceTask {
public:
    // adapter, source, cleaner, sink and deviceQueue are not owned.
    TaskForceUpdateFirmware(std::wstring deviceName, Nvx::Hw::CPraxoAdapter* adapter,
                            std::wstring deviceId, CFirmwareInfoSource* source,
                            CLocalStoreCleanerThread* cleaner, IServiceTaskNotice* sink,
                            Zuv::CTaskQueue* deviceQueue, const ServerTaskSettings& settings = {});

private:
    void _run(const Zuv::StopHandles& stops) override;
    void _report_abort(const std::wstring& reason) override;

    // Runs the device part on the device queue and waits for it; false when
    // the device did not open, the wait was stopped or took too long.
    bool _device_opens(const Zuv::StopHandles& stops);
    void _send(int phase, int msgtype, const std::wstring& message, const error_info& error,
               std::vector<uint32_t> objectIds);
    void _send_error(const error_info& error);

    std::wstring deviceName_;
    std::wstring deviceId_;
    CFirmwareInfoSource* source_;
    CLocalStoreCleanerThread* cleaner_;
    Nvx::Hw::CPraxoAdapter* adapter_;
    Zuv::CTaskQueue* deviceQueue_;
    ServerTaskSettings settings_;
};

}  // namespace Zuv::Service

namespace Praxo {

// The forced update's device part: opens the device and closes it again at
// once, on the device queue, and tells the waiting forced update whether it opened.
class CTaskOpenDevice final : public COnDeviceTask {
public:
    CTaskOpenDevice(std::wstring device, Nvx::Hw::CPraxoAdapter* adapter,
                    std::shared_ptr<Zuv::Service::device_open_outcome> outcome);

private:
    void _run(const Zuv::StopHandles& stops) override;
    void _report_abort(const std::wstring& reason) override;
    void _finish(bool opened);

    std::shared_ptr<Zuv::Service::device_open_outcome> outcome_;
};

}  // namespace Praxo
