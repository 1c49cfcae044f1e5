// Where the agent's tasks get firmware information and firmware objects: the
// local store first (offline-prepared and cached entries), otherwise the
// update server.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "update/server_client/GetinfoResponse.h"
#include "update/server_client/RequestCancel.h"
#include "update/server_client/RequestError.h"

namespace Zuv::Service {

class CFirmwareLocalStore;

class CFirmwareInfoSource {
public:
    // store is not owned and may be null (then every answer comes from the server).
    CFirmwareInfoSource(const std::wstring& serverAddress, const std::wstring& traceFilePath,
                        const std::wstring& appVersion, CFirmwareLocalStore* store);
    CFirmwareInfoSource(const CFirmwareInfoSource&) = delete;
    CFirmwareInfoSource& operator=(const CFirmwareInfoSource&) = delete;

    // The information reply for a device: a fresh stored one, else the server's
    // (which is not stored here).
    bool GetInfo(const std::wstring& deviceId, std::string& reply, request_error& error,
                 const RequestCancel& cancelled = {});
    // The bytes of the object announced under announced.elemid: fresh from
    // the store, else downloaded. Only a package that passes its check
    // against the announcement is answered from the store (a stored copy that
    // fails it is dropped and downloaded again) or kept there (when
    // downloaded objects are kept); a downloaded one is answered as it came,
    // for the caller's own check.
    bool GetBinaryObject(const std::wstring& deviceId, const firmware_obj& announced,
                         std::string& bytes, request_error& error,
                         const RequestCancel& cancelled = {});

    // Firmware caching is switched on once and stays on while the agent runs.
    void KeepDownloadedObjects();
    bool KeepsDownloadedObjects() const;
    // Requests already under way keep the address they started with.
    void SetServerAddress(const std::wstring& serverAddress);
    std::wstring ServerAddress() const;

private:
    struct Settings {
        std::wstring serverAddress;
        std::wstring traceFilePath;
        std::wstring appVersion;
    };
    Settings CopySettings() const;
    // A fresh stored copy that passes its check; false (the copy dropped)
    // when it does not.
    bool _get_stored_object(const firmware_obj& announced, std::string& bytes);

    mutable std::mutex lock_;
    std::wstring serverAddress_;
    std::wstring traceFilePath_;
    CFirmwareLocalStore* store_;
    std::wstring appVersion_;
    bool keepDownloadedObjects_ = false;
};

}  // namespace Zuv::Service
