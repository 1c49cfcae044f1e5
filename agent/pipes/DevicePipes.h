// The agent's two device pipes. The UIN pipe passes an outside program's XML
// request to the device named by its UIN and returns the device's answer; the
// device-query pipe gives the browser component the 49-byte device
// information record of a port, waiting a while for a device that has only
// just arrived. Both reach the devices through the service object's narrow
// device directory.
#pragma once

#include <chrono>
#include <string>

#include "agent/device/PraxoAdapter.h"
#include "agent/messaging/NamedPipeServer.h"
#include "agent/messaging/TaskQueue.h"
#include "agent/notices/DeviceState.h"
#include "agent/pipes/PipeThread.h"
#include "agent/tasks/DeviceTaskSettings.h"
#include "foundation/Logger.h"
#include "shared_messages/PipeNames.h"

namespace Zuv::Service {

// What the device pipes need of the service object.
class IDeviceDirectory {
public:
    virtual ~IDeviceDirectory() = default;
    // The port of the attached device with this UIN; empty when there is none.
    virtual std::wstring FindPortByUin(const std::wstring& uin) = 0;
    // A copy of the port's record; an empty port asks for the first device.
    virtual bool DeviceByPort(const std::wstring& port, device_state& out) = 0;
    // Queues a task on the device queue, which owns it from here on (and
    // calls its OnDropped when it never runs).
    virtual void PushDeviceTask(Zuv::ITaskQueueItem* task) = 0;
    virtual Nvx::Hw::CPraxoAdapter* Adapter() = 0;
};

struct DevicePipeSettings {
    // Bounds each read of a request and each write of a reply.
    std::chrono::milliseconds clientTimeout = CNamedPipeServer::kDefaultClientTimeout;
    std::chrono::milliseconds acceptRetryDelay = CNamedPipeServer::kDefaultAcceptRetryDelay;
    // How long a UIN request waits for its device. A request whose task has
    // not started by then is never sent; a later answer is dropped.
    std::chrono::milliseconds uinAnswerLimit{60000};
    // How long the device-query pipe waits for a port's device to be identified,
    // looking again at each retry.
    std::chrono::milliseconds deviceInfoLimit{10000};
    std::chrono::milliseconds deviceInfoRetry{500};
    Praxo::DeviceTaskSettings deviceTasks;
};

// The UIN named by a request: the text of the root element's "UIN" child;
// empty when the request has none or is refused by the XML reader's check
// (not UTF-8, nested too deeply, not XML).
std::wstring ReadRequestUin(const std::string& request);

class nvx_command_pipe {
public:
    // A request is passed to the device in one long frame with its 4-byte command code.
    static constexpr size_t kRequestLimit = 4096 - 4;

    nvx_command_pipe(std::string name, IDeviceDirectory& devices,
                     ZR480::Greyfin::ILogClient* logger, DevicePipeSettings settings = {});

    void Start();
    void Stop() { thread_.Stop(); }

    // The device's answer to one request; empty when the request names no
    // attached device, the device does not answer in time, or the pipe stops.
    std::string _handle_request(const std::string& request);

private:
    IDeviceDirectory& devices_;
    ZR480::Greyfin::ILogClient* logger_;
    const DevicePipeSettings settings_;
    CNamedPipeServer server_;
    CPipeThread thread_;  // last: stopped before the rest goes
};

class praxo_command_pipe {
public:
    // A request is a port name.
    static constexpr size_t kRequestLimit = 256;

    praxo_command_pipe(std::string name, IDeviceDirectory& devices,
                       DevicePipeSettings settings = {});

    void Start() { thread_.Start(); }
    void Stop() { thread_.Stop(); }

    // The 49-byte record of the port's device (the first device for an empty
    // request); empty when it is not identified within the limit or the pipe stops.
    std::string _handle_request(const std::string& request);

private:
    IDeviceDirectory& devices_;
    const DevicePipeSettings settings_;
    CNamedPipeServer server_;
    CPipeThread thread_;
};

}  // namespace Zuv::Service
