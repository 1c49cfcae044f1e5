/*
 * Drives one download from a begin notice to an end notice. The announcement is read first; then
 * each requested id is looked up in it, fetched, checked and parsed into objects_, with a progress
 * notice after each success. The helper steps fill a request_error and return false, and _run
 * decides whether that becomes an error notice or, after a stop, a plain return. log_ gathers
 * lines along the way and its text travels in the notices as their trace.
 */
#include "update/tasks/DownloadFirmwareTask.h"

#include <algorithm>

#include "device_link/FirmwarePackage.h"
#include "update/server_client/FirmwareInfoSource.h"
#include "update/server_client/PackageCheck.h"
#include "update/server_client/Translate.h"
#include "update/tasks/CleanerHold.h"

namespace Zuv::Service {
namespace {

constexpr const char* kRunName = "Zuv::Service::CTaskDownloadFirmware::Run";
// Headline of both failure notices; the particular cause travels beside it in the notice's error.
constexpr const wchar_t* kUpdateFailed = L"Ошибка процесса обновления прошивки устройства.";
// The log holds only the task's own lines; no device output reaches it.
constexpr size_t kNoDeviceOutput = 0;

}  // namespace

// A null source is accepted here and becomes an abort notice when the task runs.
CTaskDownloadFirmware::CTaskDownloadFirmware(std::wstring deviceName, std::wstring deviceId,
                                             std::vector<uint32_t> objectIds,
                                             CFirmwareInfoSource* source,
                                             CLocalStoreCleanerThread* cleaner,
                                             IServiceTaskNotice* sink, bool eraseFirst)
    : CServiceTask(sink),
      deviceName_(std::move(deviceName)),
      deviceId_(std::move(deviceId)),
      objectIds_(std::move(objectIds)),
      log_(kRunName, kNoDeviceOutput),
      source_(source),
      cleaner_(cleaner),
      eraseFirst_(eraseFirst) {}

void CTaskDownloadFirmware::_run(const Zuv::StopHandles& stops) {
    if (!source_) {
        _report_abort(Translate(kTextNoInfoSource));
        return;
    }

    log_.Append(Translate(L"ВНИМАНИЕ! Осуществляется загрузка прошивки в устройство! ") +
                Translate(L"Пожалуйста, не выключайте питание компьютера и не отключайте "
                          L"устройство от USB-порта!") +
                L"\n");
    log_.Line(22, L"Download started");
    _send(kPhaseBegin, kNoticeWarning, 0.0, log_.Text(), {0, kCategoryServer, L""}, false);

    // Taken before the first use of source_, which may read the local store. Being a local object,
    // it covers all the returns below, so no exit path has to restart the cleaner itself.
    CCleanerHold hold(cleaner_);
    // Built once and handed to both request steps, so a stop can break off a request in progress
    // and not just take effect between two objects.
    const RequestCancel cancelled = CancelOnStop(stops);
    // A request abandoned for a stop ends the task as stopped, not as a
    // server failure; either way the set is not complete.
    std::vector<firmware_obj> announced;
    request_error announcementError;
    if (!_read_announcement(announced, announcementError, cancelled)) {
        if (!Zuv::IsStopRequested(stops)) _send_error(announcementError);
        return;
    }
    const size_t count = objectIds_.size();
    for (size_t i = 0; i < count; ++i) {
        // Catches a stop that came after the previous object had finished normally. Objects
        // already collected stay in objects_ unsent.
        if (Zuv::IsStopRequested(stops)) return;
        request_error error;
        if (!_download(objectIds_[i], announced, error, cancelled)) {
            if (!Zuv::IsStopRequested(stops)) _send_error(error);
            return;
        }
        // The cast comes before the division; in whole numbers the result would stay 0 until the
        // last object. With 4 ids the notices carry 0.25, 0.5, 0.75 and 1.0. A count of zero skips
        // the loop, so it is never a divisor.
        _send(kPhaseProgress, kNoticeWarning, static_cast<double>(i + 1) / count, log_.Text(),
              {0, kCategoryServer, L""}, false);
    }
    log_.Line(79, L"Download finished");
    // The one call that passes withObjects as true; it is reached after all requested ids have
    // succeeded.
    _send(kPhaseEnd, kNoticeWarning, 1.0, log_.Text(), {0, kCategoryServer, L""}, true);
}

// A failed request keeps the code and text the source gave; a reply that cannot be parsed gets
// code 0 and a text of its own.
bool CTaskDownloadFirmware::_read_announcement(std::vector<firmware_obj>& announced,
                                               request_error& error,
                                               const RequestCancel& cancelled) {
    std::string reply;
    if (!source_->GetInfo(deviceId_, reply, error, cancelled)) {
        log_.Line(48, L"[" + std::to_wstring(error.code) + L"]" + error.message);
        return false;
    }
    try {
        announced = ParseGetinfoResponse(reply).firmware.objects;
    } catch (const std::exception&) {
        error.code = 0;
        error.message = Translate(L"Ошибка разбора запроса getinfo");
        return false;
    }
    return true;
}

// objects_ is appended to in the last step, so a false return leaves it as it was, and its order
// follows objectIds_.
bool CTaskDownloadFirmware::_download(uint32_t objectId, const std::vector<firmware_obj>& announced,
                                      request_error& error, const RequestCancel& cancelled) {
    log_.Line(40, L"Download binary object: deviceid = " + deviceId_ + L"; objid = " +
                      std::to_wstring(objectId));
    // The entry found serves twice: it tells the source what to fetch and is the reference the
    // package is checked against. An id missing from the reply is refused before any request: with
    // 3 and 5 announced, asking for 7 fails here. If an id is listed twice, the first entry
    // counts.
    const auto offered = std::find_if(announced.begin(), announced.end(),
                                      [objectId](const auto& o) { return o.elemid == objectId; });
    if (offered == announced.end()) {
        log_.Line(44, L"Binary object is not announced by the server");
        error.code = 0;
        error.message = PackageRefusalText(PackageVerdict::NotAnnounced);
        return false;
    }
    std::string bytes;
    if (!source_->GetBinaryObject(deviceId_, *offered, bytes, error, cancelled)) {
        log_.Line(48, L"[" + std::to_wstring(error.code) + L"]" + error.message);
        return false;
    }
    std::vector<uint8_t> package(bytes.begin(), bytes.end());
    // Must come before ReadPackageObject, so that nothing but a package with the verdict Valid is
    // parsed and kept.
    const PackageVerdict verdict = CheckAnnouncedPackage(package, *offered);
    if (verdict != PackageVerdict::Valid) {
        // The log knows two cases, damage and everything else; the notice gets the text for the
        // exact verdict.
        log_.Line(60, verdict == PackageVerdict::Damaged ? L"CRC error"
                                                         : L"Package is not the announced object");
        error.code = 0;
        error.message = PackageRefusalText(verdict);
        return false;
    }
    log_.Line(53, L"Binary object download with success result");
    Nvx::Hw::binary_object object;
    Nvx::Hw::ReadPackageObject(package, object);
    objects_.push_back(std::move(object));
    return true;
}

void CTaskDownloadFirmware::_send_error(const request_error& error) {
    _send(kPhaseEnd, kNoticeError, 1.0, Translate(kUpdateFailed),
          {error.code, kCategoryServer, error.message}, false);
}

void CTaskDownloadFirmware::_report_abort(const std::wstring& reason) {
    _send(kPhaseEnd, kNoticeError, 1.0, Translate(kUpdateFailed), {0, kCategoryServer, reason},
          false);
}

// The phase alone picks the route out, so a caller passing kPhaseEnd must have nothing more to
// send.
void CTaskDownloadFirmware::_send(int phase, int msgtype, double progress,
                                  const std::wstring& message, const error_info& error,
                                  bool withObjects) {
    download_notice notice(kNoticeDownload, deviceName_);
    notice.msgtype = msgtype;
    notice.message = message;
    notice.error = error;
    notice.progress = progress;
    notice.phase = phase;
    notice.trace = log_.Text();
    notice.uin = deviceId_;
    // Points at the member and is no copy, so it is good only while this task lives. In other
    // notices the field keeps its default, which marks them as carrying no set.
    if (withObjects) notice.objects = &objects_;
    notice.eraseFirst = eraseFirst_;
    if (phase == kPhaseEnd) {
        NotifyEnd(notice);
    } else {
        Notify(&notice);
    }
}

}  // namespace Zuv::Service
