/*
 * Walks the scan data folder, one subfolder per session, posts the readable scans and deletes each
 * file once the server has taken it. The outcome of a session steers the walk: Done moves on to
 * the next folder, while Stopped and PostFailed end the run. progress_ is shared by all steps, so
 * its count grows across sessions, and unreadableSkipped_ keeps the closing notice from claiming
 * that everything was sent. What remains to be sent is whatever files are still on disk, so a
 * later run picks up there.
 */
#include "update/tasks/SendScanDataTask.h"

#include <vector>

#include "foundation/FileUtils.h"
#include "foundation/Logger.h"
#include "shared_messages/ScanDataXml.h"
#include "shared_messages/ScanFile.h"
#include "shared_messages/SessionData.h"
#include "shared_messages/SessionLoadLock.h"
#include "update/server_client/Translate.h"
#include "update/server_client/UpdateServerClient.h"

namespace Zuv::Service {
namespace {

namespace fs = std::filesystem;

// The numbers are what the notice carries as its result. kUploadFailed covers a failed post,
// unreadable leftovers and an abort.
enum ScanUploadResult : int { kScanSent = 0, kAllSent = 1, kUploadFailed = 2 };

constexpr wchar_t kUnreadableLeft[] =
    L"Не все сканы отправлены: часть файлов сканирования не удалось прочитать.";

}  // namespace

CTaskSendScanData::CTaskSendScanData(std::wstring serverAddress, IServiceTaskNotice* sink)
    : CServiceTask(sink), serverAddress_(std::move(serverAddress)) {
    // Set once, because the same progress_ is reused for the notices of the whole run; the
    // per-scan ones go out with this empty error.
    progress_.kind = 0;
    progress_.error = error_info(0, kCategoryDevice, L"");
}

void CTaskSendScanData::_run(const Zuv::StopHandles& stops) {
    const fs::path scanData = ScanDataFolder();
    std::vector<ZR480::Utilities::FindRecord> entries;
    // The list is complete before the loop starts, so deleting session folders on the way does not
    // disturb it.
    ZR480::Utilities::ListFiles(scanData / "*", entries);  // a missing folder lists nothing
    CUpdateServerClient client(serverAddress_, L"");

    for (const auto& entry : entries) {
        if (Zuv::IsStopRequested(stops)) return;  // ends as stopped
        // A link is passed over because its session would be sent and then deleted at the place it
        // points to.
        if (!entry.isFolder || entry.isLink) continue;
        // Stopped: ends as stopped; a failed post: its notice was the end.
        if (_send_session(scanData / entry.name, client, stops) != SessionOutcome::Done) return;
    }
    // A stop during the last session can still come back as Done; without this check it would be
    // reported as a finished upload.
    if (Zuv::IsStopRequested(stops)) return;
    // With one of five scans unreadable, four kScanSent notices go out and the closing one is
    // still kUploadFailed.
    if (unreadableSkipped_) {
        progress_.result = kUploadFailed;
        progress_.error = error_info(0, kCategoryServer, Translate(kUnreadableLeft));
    } else {
        progress_.result = kAllSent;
    }
    NotifyTextEnd(BuildScanProgressNotice(progress_));
}

// The lock has to be held before the clean-up and the loading, and it lasts until the return, so
// it also covers deleting the folder. Done means that the walk may go on, not that something was
// sent: folders passed over return it too.
CTaskSendScanData::SessionOutcome CTaskSendScanData::_send_session(const fs::path& folder,
                                                                   CUpdateServerClient& client,
                                                                   const Zuv::StopHandles& stops) {
    const fs::path description = folder / kSessionDataFileName;
    if (!ZR480::Utilities::FileExists(description)) return SessionOutcome::Done;
    // A session still being loaded from its device holds this lock; it waits
    // for the next upload.
    auto lock = TryLockScanSession(folder);
    if (!lock) return SessionOutcome::Done;
    _remove_unfinished_files(folder);

    // A description that cannot be read says nothing about the scans: they stay.
    std::optional<session_data> session = session_data::Load(description);
    if (!session) {
        ZR480::Greyfin::Logger().Warning(
            kLogLevel, "Zuv::Service::CTaskSendScanData::Run() - unreadable session file %s",
            description.c_str());
        unreadableSkipped_ = true;
        return SessionOutcome::Done;
    }
    // Unlike an unreadable description, one that loads but does not validate costs the whole
    // folder, scans included.
    if (!session->Validate().empty()) {
        ZR480::Utilities::DeleteFolderTree(folder);
        return SessionOutcome::Done;
    }

    std::vector<ZR480::Utilities::FindRecord> scans;
    // The pattern ends with the scan extension, so an unfinished file, which has a further suffix
    // after it, does not match.
    ZR480::Utilities::ListFiles(folder / (std::string("*") + kScanFileExtension), scans);
    for (const auto& entry : scans) {
        if (Zuv::IsStopRequested(stops)) return SessionOutcome::Stopped;
        if (entry.isFolder || entry.isLink) continue;
        const fs::path file = folder / entry.name;
        scan_data scan(file);
        if (!scan.valid) {  // kept: it was not sent
            unreadableSkipped_ = true;
            continue;
        }
        request_error error;
        if (!client.PostScanData(BuildScanDataXml(scan, *session), error, CancelOnStop(stops))) {
            if (Zuv::IsStopRequested(stops)) return SessionOutcome::Stopped;  // the scan stays
            progress_.result = kUploadFailed;
            progress_.error = error_info(error.code, kCategoryServer, error.message);
            NotifyTextEnd(BuildScanProgressNotice(progress_));
            return SessionOutcome::PostFailed;
        }
        // The scan counts as sent before its file is removed. A file that cannot be removed is
        // therefore posted again by a later run; deleting first could lose a scan instead.
        ++progress_.number;
        progress_.result = kScanSent;
        NotifyText(BuildScanProgressNotice(progress_));
        std::error_code removeError;
        if (!fs::remove(file, removeError))
            ZR480::Greyfin::Logger().Warning(
                kLogLevel, "Zuv::Service::CTaskSendScanData::Run() - sent scan %s stays: %s",
                file.c_str(), removeError.message().c_str());
    }
    // An unreadable scan or any unexpected file keeps the folder.
    if (_only_description_left(folder)) ZR480::Utilities::DeleteFolderTree(folder);
    return SessionOutcome::Done;
}

void CTaskSendScanData::_remove_unfinished_files(const fs::path& folder) {
    // The session's lock is held, so no loader writes here: an unfinished
    // file was left by one that was killed, and would keep the folder for ever.
    const std::string unfinishedScan = std::string(kScanFileExtension) + kUnfinishedFileSuffix;
    const std::string unfinishedDescription =
        std::string(kSessionDataFileName) + kUnfinishedFileSuffix;
    std::error_code error;
    // If the folder cannot be opened, the error code overload yields an empty range instead of
    // throwing, and nothing is removed.
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with(unfinishedScan) && name != unfinishedDescription) continue;
        // symlink_status does not follow links: a real directory is skipped, while a link to one
        // is removed as a link.
        if (entry.symlink_status(error).type() == fs::file_type::directory) continue;
        std::error_code removeError;
        // remove also returns false when the file is already gone; with no error set, that
        // deserves no warning.
        if (!fs::remove(entry.path(), removeError) && removeError) {
            ZR480::Greyfin::Logger().Warning(
                kLogLevel, "Zuv::Service::CTaskSendScanData::Run() - unfinished file %s stays: %s",
                entry.path().c_str(), removeError.message().c_str());
        }
    }
}

// The lock file is tolerated because the caller's own lock accounts for it.
bool CTaskSendScanData::_only_description_left(const fs::path& folder) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name != kSessionDataFileName && name != kSessionLoadLockFile) return false;
    }
    // A folder that could not be listed skips the loop with the error set, so it does not pass for
    // empty and is not deleted.
    return !error;
}

// The count of scans sent so far stays in progress_ and goes out with the failure.
void CTaskSendScanData::_report_abort(const std::wstring& reason) {
    progress_.result = kUploadFailed;
    progress_.error = error_info(0, kCategoryServer, reason);
    NotifyTextEnd(BuildScanProgressNotice(progress_));
}

}  // namespace Zuv::Service
