// The offline preparation of one device given by its UIN: fetches the update
// server's information reply and every firmware object it lists into the
// local firmware store, so that the device can later be updated without the
// server. Progress goes to the utility as "offline_update" notifications.
#pragma once

#include <cstdint>
#include <string>

#include "shared_messages/Notifications.h"
#include "update/server_client/RequestError.h"
#include "update/tasks/ServiceTask.h"

namespace Zuv::Service {

// The progress of `stored` objects out of `total`, counted in 16 bits: the
// counts are held at the largest value rather than wrapped, and number reaches
// total only once every object is stored.
offline_update_progress MakeOfflineProgress(size_t stored, size_t total);

class CFirmwareLocalStore;
class CLocalStoreCleanerThread;

class CTaskPrepareOfflineUpdate final : public CServiceTask {
public:
    // sink, store and cleaner are not owned.
    CTaskPrepareOfflineUpdate(std::wstring serverAddress, std::wstring uin, std::wstring appVersion,
                              IServiceTaskNotice* sink, CFirmwareLocalStore* store,
                              CLocalStoreCleanerThread* cleaner);

private:
    void _run(const Zuv::StopHandles& stops) override;
    void _report_abort(const std::wstring& reason) override;

    void _send_progress(size_t stored, size_t total);
    void _send_error(const request_error& error);
    void _send_error(const wchar_t* text);
    void _send_end(const error_info& error);

    std::wstring serverAddress_;
    std::wstring uin_;
    CFirmwareLocalStore* store_;
    CLocalStoreCleanerThread* cleaner_;
    std::wstring appVersion_;
};

}  // namespace Zuv::Service
