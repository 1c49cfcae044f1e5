// The firmware download of one device: fetches the objects an update check
// named (from the local store or the update server), checks that each is an
// intact firmware package and the object the information reply announces
// under its id, and reads it into a binary object. Only a complete set is
// handed on, in the final notice; a download that fails, is stopped or raises
// part-way ends with an error notice and no objects, so that a partial or
// wrong set is never written into a device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/tasks/TaskTrace.h"
#include "device_link/DeviceRecords.h"
#include "update/server_client/GetinfoResponse.h"
#include "update/server_client/RequestCancel.h"
#include "update/server_client/RequestError.h"
#include "update/tasks/ServiceTask.h"

namespace Zuv::Service {

class CFirmwareInfoSource;
class CLocalStoreCleanerThread;

class CTaskDownloadFirmware final : public CServiceTask {
public:
    // source, cleaner and sink are not owned. eraseFirst is carried into the
    // final notice: the update that writes the set erases the device first
    // (a forced update).
    CTaskDownloadFirmware(std::wstring deviceName, std::wstring deviceId,
                          std::vector<uint32_t> objectIds, CFirmwareInfoSource* source,
                          CLocalStoreCleanerThread* cleaner, IServiceTaskNotice* sink,
                          bool eraseFirst = false);

private:
    void _run(const Zuv::StopHandles& stops) override;
    void _report_abort(const std::wstring& reason) override;

    // The objects the information reply announces for the device; false
    // (with the error filled) when it cannot be had.
    bool _read_announcement(std::vector<firmware_obj>& announced, request_error& error,
                            const RequestCancel& cancelled);
    // Fetches, checks and reads one object; false (with the error filled) when it failed.
    bool _download(uint32_t objectId, const std::vector<firmware_obj>& announced,
                   request_error& error, const RequestCancel& cancelled);
    void _send(int phase, int msgtype, double progress, const std::wstring& message,
               const error_info& error, bool withObjects);
    void _send_error(const request_error& error);

    std::wstring deviceName_;
    std::wstring deviceId_;
    std::vector<uint32_t> objectIds_;
    std::vector<Nvx::Hw::binary_object> objects_;
    Praxo::CTaskTrace log_;
    CFirmwareInfoSource* source_;
    CLocalStoreCleanerThread* cleaner_;
    bool eraseFirst_;
};

}  // namespace Zuv::Service
