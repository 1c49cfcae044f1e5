// The firmware information source over the local store and the server client.
#include "update/server_client/FirmwareInfoSource.h"

#include "foundation/Logger.h"
#include "update/server_client/HttpGet.h"
#include "update/server_client/PackageCheck.h"
#include "update/server_client/UpdateServerClient.h"
#include "update/store/FirmwareLocalStore.h"

namespace Zuv::Service {
namespace {

constexpr unsigned kLogLevel = 88;

}  // namespace

// `store` may be null; information and objects then come from the server alone.
CFirmwareInfoSource::CFirmwareInfoSource(const std::wstring& serverAddress,
                                         const std::wstring& traceFilePath,
                                         const std::wstring& appVersion, CFirmwareLocalStore* store)
    : serverAddress_(serverAddress),
      traceFilePath_(traceFilePath),
      store_(store),
      appVersion_(appVersion) {}

// Requests work on a copy so that lock_ is not held while they wait for the network. A changed
// address counts from the next copy on.
CFirmwareInfoSource::Settings CFirmwareInfoSource::CopySettings() const {
    std::lock_guard guard(lock_);
    return {serverAddress_, traceFilePath_, appVersion_};
}

// A stored reply wins and `error` is then left untouched. If the store has the entry but cannot
// read it, the server is asked instead.
bool CFirmwareInfoSource::GetInfo(const std::wstring& deviceId, std::string& reply,
                                  request_error& error, const RequestCancel& cancelled) {
    // The store has its own lock; ours only guards the settings.
    if (store_ && store_->HasInfo(deviceId) && store_->GetInfo(deviceId, reply)) return true;

    const Settings settings = CopySettings();
    CUpdateServerClient client(settings.serverAddress, settings.traceFilePath);
    return HttpGetWithRetry(client.GetInfoUrl(deviceId, settings.appVersion), reply, error,
                            cancelled);
}

// Tries the store first, then the server. The package check after a download decides only what is
// kept in the store; the caller gets the downloaded bytes either way.
bool CFirmwareInfoSource::GetBinaryObject(const std::wstring& deviceId,
                                          const firmware_obj& announced, std::string& bytes,
                                          request_error& error, const RequestCancel& cancelled) {
    if (store_ && _get_stored_object(announced, bytes)) return true;

    const Settings settings = CopySettings();
    CUpdateServerClient client(settings.serverAddress, settings.traceFilePath);
    if (!HttpGetWithRetry(client.GetObjectUrl(deviceId, announced.elemid), bytes, error,
                          cancelled)) {
        return false;
    }
    const std::vector<unsigned char> package(bytes.begin(), bytes.end());
    if (store_ && KeepsDownloadedObjects() &&
        CheckAnnouncedPackage(package, announced) == PackageVerdict::Valid) {
        // A failed cache write costs only a later download.
        store_->StoreBinaryObject(announced.elemid, package);
    }
    return true;
}

// Needs a non-null store_, which the caller has checked. The store's lock is held from the lookup
// to the deletion, so nobody else taking it can replace the object between the check and the
// removal. `bytes` is written only when the package matches what was announced.
bool CFirmwareInfoSource::_get_stored_object(const firmware_obj& announced, std::string& bytes) {
    std::lock_guard storeGuard(store_->Lock());
    std::vector<unsigned char> stored;
    CLocalFirmwareDB* database = store_->Database();
    if (!database || database->FindBinaryObject(announced.elemid) <= 0 ||
        !store_->GetBinaryObject(announced.elemid, stored)) {
        return false;
    }
    if (CheckAnnouncedPackage(stored, announced) == PackageVerdict::Valid) {
        bytes.assign(stored.begin(), stored.end());
        return true;
    }
    // Kept, it would fail every later update of the device.
    ZR480::Greyfin::Logger().Warning(
        kLogLevel,
        "Zuv::Service::CFirmwareInfoSource::GetBinaryObject() - stored object %u dropped",
        announced.elemid);
    // Returning false after this sends the caller to the server, and a valid download may then be
    // stored under the same elemid.
    database->DeleteBinaryObject(announced.elemid);
    return false;
}

// The flag is read once a download has finished, so a call made while one is running already
// applies to it.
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

// Returns a copy, because a reference would be read after the lock is released.
std::wstring CFirmwareInfoSource::ServerAddress() const {
    std::lock_guard guard(lock_);
    return serverAddress_;
}

}  // namespace Zuv::Service
