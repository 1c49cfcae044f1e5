// Writes a set of firmware objects into one device and restarts it: the
// objects in a fixed order of their types, each after the device's older
// object of the same name was deleted, with a restart once a loadable
// firmware has been written and before the modules that depend on it. When a
// write fails, the complete set is fetched and checked first and only then is
// the device erased and written again, so that a server that fails never
// leaves a device without firmware. Begin, progress and end go to the
// service object as update notices; the device's log output lands in the trace.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/tasks/OnDeviceTask.h"
#include "agent/tasks/TaskTrace.h"
#include "update/server_client/RequestCancel.h"

namespace Zuv::Service {
class CFirmwareInfoSource;
}

namespace Nvx::Hw {

// The write order of firmware objects: a before b when its order class is lower.
int FirmwareOrderClass(const binary_object& object);
bool CompareFirmwareObjects(const binary_object& a, const binary_object& b);

}  // namespace Nvx::Hw

namespace Praxo {

class CTaskUpdateFirmware final : public COnDeviceTask {
public:
    struct Options {
        // Erase the device's firmware before the first pass (a forced update
        // that writes a complete, checked set).
        bool eraseFirst = false;
    };

    // infoSource (may be null: no fallback) completes the set when a write fails.
    CTaskUpdateFirmware(const Zuv::Service::device_state& state, Nvx::Hw::CPraxoAdapter* adapter,
                        std::vector<Nvx::Hw::binary_object> objects,
                        Zuv::Service::CFirmwareInfoSource* infoSource, IOnDeviceTaskNotice* sink,
                        const DeviceTaskSettings& settings = {});
    CTaskUpdateFirmware(const Zuv::Service::device_state& state, Nvx::Hw::CPraxoAdapter* adapter,
                        std::vector<Nvx::Hw::binary_object> objects,
                        Zuv::Service::CFirmwareInfoSource* infoSource, IOnDeviceTaskNotice* sink,
                        const Options& options, const DeviceTaskSettings& settings = {});

    // Results of one writing pass.
    enum PassResult {
        kPassDone = 0,
        kPassStopped = 1,
        kPassWriteFailed = 2,
        kPassOtherFailure = 3
    };

private:
    void _run(const Zuv::StopHandles& stops) override;
    void _report_abort(const std::wstring& reason) override;

    // Whether the device answering on the port is the one the objects were
    // downloaded for (its UIN): another one that took the port, or none,
    // gets nothing erased and nothing written. Asked at the start, before
    // every erase, and before the next write after a pause, a restart or a
    // failure, when the device may have been swapped. A device that gives no
    // good answer is asked again a few times (nothing else is sent to it
    // meanwhile) unless its port is gone or the task is stopped.
    bool IsTheDeviceDownloadedFor(const Zuv::StopHandles& stops);
    // The erase (shell "create") and the pause after it, once the device
    // was asked who it is; false when the erase failed, or when another
    // device or none answers (then with `error` saying so).
    bool EraseTheDevice(const Zuv::StopHandles& stops, std::wstring& error);
    int _updateFirmware(const Zuv::StopHandles& stops, const std::wstring& warning,
                        std::wstring& error);
    bool findBinaryObject(const Nvx::Hw::binary_object& object, uint16_t& number);
    bool deleteSameBinObjects(const std::string& name, std::wstring& error);
    bool writeBinaryObject(const Nvx::Hw::binary_object& object, std::wstring& error);
    bool _fetch_firmware(const Zuv::Service::RequestCancel& cancelled);
    // Fetches the rest of the set (when a pass needs it) and erases the
    // device; a stop abandons the fetch, and nothing is erased. `error`
    // changes only when the device on the port is no longer the one.
    bool PrepareSecondPass(const Zuv::StopHandles& stops, std::wstring& error);
    void SuccessEnd(const Zuv::StopHandles& stops);
    void FailureEnd(const std::wstring& error);
    void WaitForDeviceLog(const Zuv::StopHandles& stops);

    void SendNotice(int phase, int msgtype, const std::wstring& message,
                    const std::wstring& description, double progress, bool end);
    const Nvx::Hw::binary_object* KnownObject(const std::string& name) const;

    Zuv::Service::device_state state_;
    std::vector<Nvx::Hw::binary_object> objects_;
    CTaskTrace trace_;
    Zuv::Service::CFirmwareInfoSource* infoSource_;
    Options options_;
    std::wstring warning_;
    // Set by a pause, a restart or a failure: the device is asked who it is
    // before anything more is written.
    bool confirmDevice_ = false;
};

}  // namespace Praxo
