#include "update/tasks/PrepareOfflineUpdateTask.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "shared_messages/Notifications.h"
#include "update/server_client/GetinfoResponse.h"
#include "update/server_client/HttpGet.h"
#include "update/server_client/PackageCheck.h"
#include "update/server_client/Translate.h"
#include "update/server_client/UpdateServerClient.h"
#include "update/store/FirmwareLocalStore.h"
#include "update/tasks/CleanerHold.h"

namespace Zuv::Service {
namespace {

constexpr size_t kCounterLimit = std::numeric_limits<uint16_t>::max();
constexpr wchar_t kStoreFailed[] = L"Не удалось создать локальное хранилище прошивки!";

}  // namespace

offline_update_progress MakeOfflineProgress(size_t stored, size_t total) {
    offline_update_progress progress;
    progress.total = static_cast<uint16_t>(std::min(total, kCounterLimit));
    const size_t shown = stored >= total ? progress.total : std::min(stored, kCounterLimit - 1);
    progress.number = static_cast<uint16_t>(std::min<size_t>(shown, progress.total));
    progress.error = error_info(0, kCategoryDevice, L"");
    return progress;
}

CTaskPrepareOfflineUpdate::CTaskPrepareOfflineUpdate(std::wstring serverAddress, std::wstring uin,
                                                     std::wstring appVersion,
                                                     IServiceTaskNotice* sink,
                                                     CFirmwareLocalStore* store,
                                                     CLocalStoreCleanerThread* cleaner)
    : CServiceTask(sink),
      serverAddress_(std::move(serverAddress)),
      uin_(std::move(uin)),
      store_(store),
      cleaner_(cleaner),
      appVersion_(std::move(appVersion)) {}

void CTaskPrepareOfflineUpdate::_run(const Zuv::StopHandles& stops) {
    CUpdateServerClient client(serverAddress_, L"");
    const RequestCancel cancelled = CancelOnStop(stops);
    std::string text;
    request_error error;
    // A request abandoned for a stop ends the task as stopped.
    if (!HttpGet(client.GetInfoUrl(uin_, appVersion_), text, error, false, cancelled)) {
        if (!Zuv::IsStopRequested(stops)) _send_error(error);
        return;
    }
    getinfo_response reply;
    try {
        reply = ParseGetinfoResponse(text);
    } catch (const std::exception&) {
        _send_error(L"Для данного УИН обновление отсутствует!");
        return;
    }
    if (!reply.options.offlineUpdate) {
        _send_error(L"Для данного УИН offline обновление запрещено! Обратитесь к администратору");
        return;
    }
    // The notice whose number equals its total tells the end: it waits until
    // the reply is stored.
    const auto& objects = reply.firmware.objects;
    if (!objects.empty()) _send_progress(0, objects.size());

    CCleanerHold hold(cleaner_);
    if (!store_) {
        _send_error(kStoreFailed);
        return;
    }
    for (size_t i = 0; i < objects.size(); ++i) {
        if (Zuv::IsStopRequested(stops)) return;  // ends as stopped
        std::string bytes;
        if (!HttpGetWithRetry(client.GetObjectUrl(uin_, objects[i].elemid), bytes, error,
                              cancelled)) {
            if (!Zuv::IsStopRequested(stops)) _send_error(error);
            return;
        }
        // A stored package is used without the server: one that would be
        // refused at the update must not be kept as if it were prepared.
        const std::vector<unsigned char> package(bytes.begin(), bytes.end());
        const PackageVerdict verdict = CheckAnnouncedPackage(package, objects[i]);
        if (verdict != PackageVerdict::Valid) {
            _send_end(error_info(0, kCategoryServer, PackageRefusalText(verdict)));
            return;
        }
        if (!store_->StoreBinaryObject(objects[i].elemid, package)) {
            _send_error(L"Не удалось поместить бинарный объект в локальное хранилище!");
            return;
        }
        if (i + 1 < objects.size()) _send_progress(i + 1, objects.size());
    }
    // An offline update takes every object the stored reply lists from the
    // store: the reply replaces an earlier one only once all of them are
    // there, so that a preparation cut short leaves the earlier set usable.
    if (!store_->StoreInfo(uin_, text)) {
        _send_error(kStoreFailed);
        return;
    }
    _send_progress(objects.size(), objects.size());
    MarkEnded();  // the last progress notice, number equal to total, was the end
}

void CTaskPrepareOfflineUpdate::_send_progress(size_t stored, size_t total) {
    NotifyText(BuildOfflineUpdateNotice(MakeOfflineProgress(stored, total)));
}

void CTaskPrepareOfflineUpdate::_send_error(const request_error& error) {
    _send_end(error_info(error.code, kCategoryServer, error.message));
}

void CTaskPrepareOfflineUpdate::_send_error(const wchar_t* text) {
    _send_end(error_info(0, kCategoryServer, Translate(text)));
}

void CTaskPrepareOfflineUpdate::_report_abort(const std::wstring& reason) {
    _send_end(error_info(0, kCategoryServer, reason));
}

void CTaskPrepareOfflineUpdate::_send_end(const error_info& error) {
    offline_update_progress progress;  // failures carry number and total 0
    progress.error = error;
    NotifyTextEnd(BuildOfflineUpdateNotice(progress));
}

}  // namespace Zuv::Service
