// The scan-data upload: posts every stored banknote scan, wrapped with its
// session's description, to the update server and deletes what was sent.
// Sessions still being loaded from a device are left alone, a scan is
// deleted only once the server took it, and a session folder goes only when
// nothing but its description is left in it. Scans left unsent because their
// file or their session's description cannot be read make the final notice a
// failure. Progress goes to the utility as "upload_scan_to_server" notifications.
#pragma once

#include <filesystem>
#include <string>

#include "shared_messages/Notifications.h"
#include "update/tasks/ServiceTask.h"

namespace Zuv::Service {

class CUpdateServerClient;
struct session_data;

class CTaskSendScanData final : public CServiceTask {
public:
    // sink is not owned.
    CTaskSendScanData(std::wstring serverAddress, IServiceTaskNotice* sink);

private:
    enum class SessionOutcome { Done, Stopped, PostFailed };

    void _run(const Zuv::StopHandles& stops) override;
    void _report_abort(const std::wstring& reason) override;

    SessionOutcome _send_session(const std::filesystem::path& folder, CUpdateServerClient& client,
                                 const Zuv::StopHandles& stops);
    // Removes the files a killed loader left unfinished; the session's lock must be held.
    static void _remove_unfinished_files(const std::filesystem::path& folder);
    // True when the folder holds nothing but the description and the load lock.
    static bool _only_description_left(const std::filesystem::path& folder);

    std::wstring serverAddress_;
    scan_progress progress_;
    bool unreadableSkipped_ = false;
};

}  // namespace Zuv::Service
