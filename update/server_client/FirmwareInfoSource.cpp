// The firmware information source over the local store and the server client.
#include "update/server_client/FirmwareInfoSource.h"

#include "update/server_client/HttpGet.h"
#include "update/server_client/UpdateServerClient.h"
#include "update/store/FirmwareLocalStore.h"

namespace Zuv::Service {

CFirmwareInfoSource::CFirmwareInfoSource(const std::wstring& serverAddress,
                                         const std::wstring& traceFilePath,
                                         const std::wstring& appVersion, CFirmwareLocalStore* store)
    : serverAddress_(serverAddress),
      traceFilePath_(traceFilePath),
      store_(store),
      appVersion_(appVersion) {}

CFirmwareInfoSource::Settings CFirmwareInfoSource::CopySettings() const {
    std::lock_guard guard(lock_);
    return {serverAddress_, traceFilePath_, appVersion_};
}

bool CFirmwareInfoSource::GetInfo(const std::wstring& deviceId, std::string& reply,
                                  request_error& error) {
    // The store has its own lock; ours only guards the settings.
    if (store_ && store_->HasInfo(deviceId) && store_->GetInfo(deviceId, reply)) return true;

    const Settings settings = CopySettings();
    CUpdateServerClient client(settings.serverAddress, settings.traceFilePath);
    return HttpGetWithRetry(client.GetInfoUrl(deviceId, settings.appVersion), reply, error);
}

bool CFirmwareInfoSource::GetBinaryObject(const std::wstring& deviceId, uint32_t objectId,
                                          std::string& bytes, request_error& error) {
    if (store_) {
        std::lock_guard storeGuard(store_->Lock());
        std::vector<unsigned char> stored;
        CLocalFirmwareDB* database = store_->Database();
        if (database && database->FindBinaryObject(objectId) > 0 &&
            store_->GetBinaryObject(objectId, stored)) {
            bytes.assign(stored.begin(), stored.end());
            return true;
        }
    }

    const Settings settings = CopySettings();
    CUpdateServerClient client(settings.serverAddress, settings.traceFilePath);
    if (!HttpGetWithRetry(client.GetObjectUrl(deviceId, objectId), bytes, error)) return false;

    if (store_ && KeepsDownloadedObjects()) {
        // A failed cache write costs only a later download.
        store_->StoreBinaryObject(objectId, std::vector<unsigned char>(bytes.begin(), bytes.end()));
    }
    return true;
}

void CFirmwareInfoSource::KeepDownloadedObjects() {
    std::lock_guard guard(lock_);
    keepDownloadedObjects_ = true;
}

bool CFirmwareInfoSource::KeepsDownloadedObjects() const {
    std::lock_guard guard(lock_);
    return keepDownloadedObjects_;
}

void CFirmwareInfoSource::SetServerAddress(const std::wstring& serverAddress) {
    std::lock_guard guard(lock_);
    serverAddress_ = serverAddress;
}

std::wstring CFirmwareInfoSource::ServerAddress() const {
    std::lock_guard guard(lock_);
    return serverAddress_;
}

}  // namespace Zuv::Service
