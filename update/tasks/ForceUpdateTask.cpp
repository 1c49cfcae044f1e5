/*
 * Passes two gates before handing any ids on: a trial opening of the device, run as a separate
 * task on the device queue, and an information reply that lists at least one object. The two tasks
 * meet in a shared device_open_outcome, where the device task writes the result and then signals,
 * and the waiting side reads it after the signal. Failures end in an error notice without ids,
 * success in an end notice that carries them.
 */
#include "update/tasks/ForceUpdateTask.h"

#include "update/server_client/FirmwareInfoSource.h"
#include "update/server_client/GetinfoResponse.h"
#include "update/server_client/Translate.h"
#include "update/tasks/CleanerHold.h"

namespace Zuv::Service {
namespace {

// Text of both the begin notice and the successful end notice; the two differ by phase and ids.
constexpr const wchar_t* kErasing = L"Осуществляется удаление текущей прошивки устройства...";
constexpr const wchar_t* kUpdateFailed = L"Ошибка процесса обновления прошивки устройства.";

}  // namespace

TaskForceUpdateFirmware::TaskForceUpdateFirmware(
    std::wstring deviceName, Nvx::Hw::CPraxoAdapter* adapter, std::wstring deviceId,
    CFirmwareInfoSource* source, CLocalStoreCleanerThread* cleaner, IServiceTaskNotice* sink,
    Zuv::CTaskQueue* deviceQueue, const ServerTaskSettings& settings)
    : CServiceTask(sink),
      deviceName_(std::move(deviceName)),
      deviceId_(std::move(deviceId)),
      source_(source),
      cleaner_(cleaner),
      adapter_(adapter),
      deviceQueue_(deviceQueue),
      settings_(settings) {}

// The device is tried before the server is asked, so one that does not open costs no request.
void TaskForceUpdateFirmware::_run(const Zuv::StopHandles& stops) {
    if (!source_) {
        _report_abort(Translate(kTextNoInfoSource));
        return;
    }
    _send(kPhaseBegin, kNoticeWarning, Translate(kErasing), error_info(0, kCategoryDevice, L""),
          {});

    // False has several causes, so the stop is asked about again here. A wait that ran out is
    // reported like a failed opening.
    if (!_device_opens(stops)) {
        if (Zuv::IsStopRequested(stops)) return;  // ends as stopped
        _send_error(error_info(0, kCategoryDevice,
                               Translate(L"Не удалось инициализировать порт взаимодействия с "
                                         L"устройством. Init() error.")));
        return;
    }

    // Taken after the device wait, so the cleaner keeps running while the device queue is busy.
    CCleanerHold hold(cleaner_);
    std::string text;
    request_error error;
    if (!source_->GetInfo(deviceId_, text, error, CancelOnStop(stops))) {
        // Abandoned for a stop, it ends as stopped.
        if (!Zuv::IsStopRequested(stops))
            _send_error(error_info(error.code, kCategoryServer, error.message));
        return;
    }
    getinfo_response reply;
    try {
        reply = ParseGetinfoResponse(text);
    } catch (const std::exception&) {
        _send_error(error_info(0, kCategoryServer, Translate(L"Ошибка разбора запроса getinfo")));
        return;
    }
    // The update that follows erases the device before writing: with nothing
    // to write, it would leave the device without firmware.
    if (reply.firmware.objects.empty()) {
        _send_error(error_info(0, kCategoryServer, Translate(L"Для устройства нет обновлений")));
        return;
    }
    // The ids come from the reply as it stands, with no comparison here against what the device
    // already holds.
    _send(kPhaseEnd, kNoticeWarning, Translate(kErasing), error_info(0, kCategoryDevice, L""),
          reply.GetObjectIds());
}

// Without a queue the device cannot be tried, which counts as not opened.
bool TaskForceUpdateFirmware::_device_opens(const Zuv::StopHandles& stops) {
    if (!deviceQueue_) return false;
    auto outcome = std::make_shared<device_open_outcome>();
    deviceQueue_->Push(new Praxo::CTaskOpenDevice(deviceName_, adapter_, outcome));
    // The outcome's event must stay first, because the index returned by the wait is compared with
    // 0. With two stop handles, 0 means the device part finished, while 1 or 2 means a stop.
    std::vector<platform::Waitable> waited{outcome->done};
    for (const auto& stop : Zuv::ToWaitables(stops)) waited.push_back(stop);
    int fired = platform::WaitAny(waited, settings_.devicePartWait);
    // opened counts only if done has fired: a device that opens after the wait was given up does
    // not turn this into a success.
    return fired == 0 && outcome->opened;
}

void TaskForceUpdateFirmware::_report_abort(const std::wstring& reason) {
    _send_error(error_info(0, kCategoryDevice, reason));
}

void TaskForceUpdateFirmware::_send_error(const error_info& error) {
    _send(kPhaseEnd, kNoticeError, Translate(kUpdateFailed), error, {});
}

void TaskForceUpdateFirmware::_send(int phase, int msgtype, const std::wstring& message,
                                    const error_info& error, std::vector<uint32_t> objectIds) {
    force_update_notice notice(kNoticeForceUpdate, deviceName_);
    notice.msgtype = msgtype;
    notice.message = message;
    notice.error = error;
    notice.phase = phase;
    notice.uin = deviceId_;
    notice.objectIds = std::move(objectIds);
    if (phase == kPhaseEnd) {
        NotifyEnd(notice);
    } else {
        Notify(&notice);
    }
}

}  // namespace Zuv::Service

namespace Praxo {

// The result goes back through outcome_ alone; this task sends no notice of its own.
CTaskOpenDevice::CTaskOpenDevice(std::wstring device, Nvx::Hw::CPraxoAdapter* adapter,
                                 std::shared_ptr<Zuv::Service::device_open_outcome> outcome)
    : COnDeviceTask(std::move(device), adapter, nullptr, DeviceTaskSettings{}),
      outcome_(std::move(outcome)) {}

// The link is closed before _finish releases the waiting task, so that task does not go on while
// the device is still open. A null adapter counts as not opened.
void CTaskOpenDevice::_run(const Zuv::StopHandles&) {
    const bool opened = adapter_ && adapter_->Init(device_, nullptr, true);
    if (opened) _close_link();
    _finish(opened);
}

// Signals too, so the waiting task learns of the abort at once instead of using up its wait.
void CTaskOpenDevice::_report_abort(const std::wstring&) { _finish(false); }

// Once the task is marked as ended, a later call changes nothing, so an abort cannot overwrite a
// result already given.
void CTaskOpenDevice::_finish(bool opened) {
    if (!_mark_ended()) return;
    // Set before the signal: in the other order the waiting task could wake and read the initial
    // false for a device that did open.
    outcome_->opened = opened;
    outcome_->done.Set();
}

}  // namespace Praxo
