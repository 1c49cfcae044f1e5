/*
 * Runs device tasks that each perform one operation and answer with a fixed success or failure
 * message. CTextReportingTask holds the common course: log the entry, open the link, call the
 * subclass's _operate, report the result, then close the link and log the exit. The subclasses
 * supply the texts and the operation, whose bool result alone decides which message is sent.
 */
#include "agent/tasks/TextReportingTasks.h"

#include <filesystem>
#include <system_error>

#include "agent/device/DeviceDateTime.h"
#include "foundation/TextUtils.h"
#include "shared_messages/Notifications.h"
#include "update/server_client/Translate.h"

namespace Praxo {

using Zuv::Service::Translate;

namespace {

// A file the device could take: a regular file (not a pipe or a device that
// would never end) of a size the device's object can hold.
bool IsLoadableBlackList(const std::wstring& file, std::size_t limit) {
    // The error_code forms make a missing or unreadable file return false instead of throwing. The
    // limit is inclusive: with a limit of 100, a file of 100 bytes passes and one of 101 does not.
    std::error_code error;
    const std::filesystem::path path(ZR480::Utilities::ToUtf8(file));
    if (!std::filesystem::is_regular_file(path, error)) return false;
    const auto size = std::filesystem::file_size(path, error);
    // On failure file_size returns the largest possible value, so error has to be tested as well
    // as the size.
    return !error && size <= limit;
}

}  // namespace

// texts_ keeps bare pointers, so the strings must outlive the task; the subclasses pass literals.
// logger may be null, and is tested before each use.
CTextReportingTask::CTextReportingTask(std::wstring device, Nvx::Hw::CPraxoAdapter* adapter,
                                       IOnDeviceTaskNotice* sink,
                                       ZR480::Greyfin::ILogClient* logger, const Texts& texts,
                                       const DeviceTaskSettings& settings)
    : COnDeviceTask(std::move(device), adapter, sink, settings), logger_(logger), texts_(texts) {}

void CTextReportingTask::_run(const Zuv::StopHandles&) {
    if (logger_) logger_->Trace(kLogLevel, "%s", texts_.entryLine);
    // Closes the link and logs the exit line on every way out, a raised error included.
    struct ExitGuard {
        // A local class of a member function may use the task's private and protected members,
        // which _close_link and texts_ need.
        CTextReportingTask& task;
        ~ExitGuard() {
            task._close_link();
            if (task.logger_) task.logger_->Trace(kLogLevel, "%s", task.texts_.exitLine);
        }
    } guard{*this};
    // If Init fails, _operate is not called and the failure text is sent. The report goes out
    // while the link is still open; the guard closes it afterwards. No byte hook is passed.
    Report(adapter_->Init(device_, nullptr, true) && _operate());
}

// Sends the same failure text as Report(false), with the reason added as a device error.
void CTextReportingTask::_report_abort(const std::wstring& reason) {
    _notify_text_end(Zuv::Service::BuildErrorMessageNotice(
        Translate(texts_.failed), Zuv::Service::error_info(Zuv::Service::kCategoryDevice, reason)));
}

void CTextReportingTask::Report(bool success) {
    _notify_text_end(success ? Zuv::Service::BuildInfoMessageNotice(Translate(texts_.succeeded))
                             : Zuv::Service::BuildErrorMessageNotice(Translate(texts_.failed)));
}

CTaskLogCtl::CTaskLogCtl(std::wstring device, Nvx::Hw::CPraxoAdapter* adapter, bool on,
                         IOnDeviceTaskNotice* sink, ZR480::Greyfin::ILogClient* logger,
                         const DeviceTaskSettings& settings)
    : CTextReportingTask(std::move(device), adapter, sink, logger,
                         {"Praxo::CTaskLogCtl::Run() >>>",
                          "Praxo::CTaskLogCtl::Run::boost_se_guard_t_13::boost_se_body() <<<",
                          L"Режим логирования изменён", L"Не удалось изменить режим логирования"},
                         settings),
      on_(on) {}

// The result tells whether the command worked, not the new state: switching the log off
// successfully also returns true.
bool CTaskLogCtl::_operate() { return adapter_->LogCtl(on_); }

CTaskSetDateTime::CTaskSetDateTime(std::wstring device, Nvx::Hw::CPraxoAdapter* adapter,
                                   IOnDeviceTaskNotice* sink, ZR480::Greyfin::ILogClient* logger,
                                   const DeviceTaskSettings& settings)
    : CTextReportingTask(std::move(device), adapter, sink, logger,
                         {"Praxo::CTaskSetDateTime::Run() >>>",
                          "Praxo::CTaskSetDateTime::Run::boost_se_guard_t_13::boost_se_body() <<<",
                          L"Дата/Время успешно установлены", L"Не удалось установить Дату/Время"},
                         settings) {}

// The clock is read only once the link is open, so time spent opening it does not make the value
// late.
bool CTaskSetDateTime::_operate() { return adapter_->SetDateTime(Nvx::Hw::LocalSystemTime()); }

CTaskUpdateBlackList::CTaskUpdateBlackList(std::wstring device, Nvx::Hw::CPraxoAdapter* adapter,
                                           std::wstring file, IOnDeviceTaskNotice* sink,
                                           ZR480::Greyfin::ILogClient* logger,
                                           const DeviceTaskSettings& settings)
    : CTextReportingTask(
          std::move(device), adapter, sink, logger,
          {"Praxo::CTaskUpdateBlackList::Run() >>>",
           "Praxo::CTaskUpdateBlackList::Run::boost_se_guard_t_13::boost_se_body() <<<",
           L"Черный список загружен на устройство", L"Не удалось загрузить черный список"},
          settings),
      file_(std::move(file)) {}

// The file is checked first, so an unsuitable one fails the task without an upload being started.
bool CTaskUpdateBlackList::_operate() {
    return IsLoadableBlackList(file_, settings_.blackListSizeLimit) &&
           adapter_->UpdateBlacklist(file_);
}

}  // namespace Praxo
