/*
 * Runs one firmware check and turns its outcome into notices. A run sends the begin notice, hands
 * the names and versions of the device's objects to CHasUpdateChecker, then sends an end notice
 * with the result. A check that fails while a stop is requested sends no end notice from the run.
 * Begin, end and abort notices all pass through _make_notice, where the failed flag, not the
 * state, decides between error and information.
 */
#include "update/tasks/CheckFirmwareUpdateTask.h"

#include "foundation/TextUtils.h"
#include "update/server_client/FirmwareInfoSource.h"
#include "update/server_client/HasUpdateChecker.h"
#include "update/server_client/Translate.h"

namespace Zuv::Service {

CTaskCheckFirmwareUpdate::CTaskCheckFirmwareUpdate(CFirmwareInfoSource* source,
                                                   std::wstring deviceName, device_state state,
                                                   int noticeKind, IServiceTaskNotice* sink,
                                                   ZR480::Greyfin::ILogClient* logger)
    : CServiceTask(sink),
      source_(source),
      deviceName_(std::move(deviceName)),
      state_(std::move(state)),
      noticeKind_(noticeKind),
      logger_(logger) {}

void CTaskCheckFirmwareUpdate::_run(const Zuv::StopHandles& stops) {
    Notify(_make_begin_notice().get());

    error_info error(0, kCategoryDevice, L"");
    getinfo_response reply;
    if (!source_) {
        // Without a source nothing was asked: that is no "up to date".
        error = error_info(0, kCategoryServer, Translate(kTextNoInfoSource));
        // The state says up to date even here, so a receiver must look at the message type to tell
        // a failed check from a good one.
        NotifyEnd(*_make_end_notice(CHasUpdateChecker::kUpToDate, reply, error, {}, true));
        return;
    }

    CHasUpdateChecker checker(source_, nullptr, CancelOnStop(stops));
    std::vector<device_object_version> objects;
    for (const auto& object : state_.objects) objects.push_back({object.strName, object.ulVersion});
    check_failure failure;
    int result = checker.CheckObjects(state_.uin, objects, failure, reply);
    const bool failed = failure.kind != check_failure::Kind::None;
    // Both conditions count: a check that succeeded is still reported when a stop arrives late.
    if (failed && Zuv::IsStopRequested(stops)) return;  // abandoned: ends as stopped
    // Other kinds of failure leave error_id at 0 and are told by category and description, so a
    // zero id does not mean success.
    if (failure.kind == check_failure::Kind::Request) error.error_id = failure.code;
    if (failed) {
        error.category = kCategoryServer;
        error.error_description = failure.description;
    }
    // Stays empty for any result other than kUpdateAvailable.
    std::vector<uint32_t> ids;
    if (result == CHasUpdateChecker::kUpdateAvailable) ids = checker.IdsToUpdate();
    NotifyEnd(*_make_end_notice(result, reply, error, ids, failed));
}

// Takes the form of a failed check with an empty reply, the reason standing as the error's
// description.
void CTaskCheckFirmwareUpdate::_report_abort(const std::wstring& reason) {
    NotifyEnd(*_make_end_notice(CHasUpdateChecker::kUpToDate, {},
                                error_info(0, kCategoryServer, reason), {}, true));
}

std::unique_ptr<check_notice> CTaskCheckFirmwareUpdate::_make_begin_notice() const {
    return _make_notice(kPhaseBegin, 1, {}, error_info(0, kCategoryDevice, L""), {}, false);
}

std::unique_ptr<check_notice> CTaskCheckFirmwareUpdate::_make_end_notice(
    int state, const getinfo_response& reply, const error_info& error,
    const std::vector<uint32_t>& ids, bool failed) const {
    return _make_notice(kPhaseEnd, state, reply, error, ids, failed);
}

// The reply is taken by value because its attribute name may be replaced below; the caller's reply
// stays as it was.
std::unique_ptr<check_notice> CTaskCheckFirmwareUpdate::_make_notice(
    int phase, int state, getinfo_response reply, const error_info& error,
    const std::vector<uint32_t>& ids, bool failed) const {
    auto notice = std::make_unique<check_notice>(noticeKind_, deviceName_);
    notice->phase = phase;
    notice->state = state;
    notice->error = error;
    notice->objectIds = ids;
    // The type of the message follows whether the check failed, not whether
    // some error text happens to be there.
    if (failed) {
        // A failed check overwrites the attribute name even if the reply carried one, while a good
        // check fills it in only when it is empty.
        notice->msgtype = kNoticeError;
        notice->message = Translate(L"Ошибка проверки наличия обновления.");
        reply.attributeName = ZR480::Utilities::ToUtf8(Translate(L"Неизвестно"));
    } else {
        notice->msgtype = kNoticeInformation;
        if (state == CHasUpdateChecker::kUpdateAvailable)
            notice->message = Translate(L"Доступно обновление прошивок!");
        if (reply.attributeName.empty())
            reply.attributeName = ZR480::Utilities::ToUtf8(Translate(L"Отсутствует"));
    }
    notice->reply = std::move(reply);
    return notice;
}

}  // namespace Zuv::Service
