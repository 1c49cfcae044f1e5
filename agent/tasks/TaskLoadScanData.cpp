#include "agent/tasks/TaskLoadScanData.h"

#include "agent/tasks/ScanFileStore.h"
#include "foundation/FileUtils.h"
#include "foundation/Logger.h"
#include "platform/NewFile.h"
#include "shared_messages/Notifications.h"
#include "shared_messages/SessionLoadLock.h"
#include "update/server_client/Translate.h"

namespace Praxo {

using Zuv::Service::Translate;

namespace {

constexpr int kScanStored = 0;
constexpr int kCollectionEnded = 1;
constexpr int kCollectionFromDevice = 1;
constexpr uint8_t kSingleDetector = 0;

constexpr wchar_t kInitFailed[] =
    L"Не удалось инициализировать порт взаимодействия с устройством. Init() error.";
constexpr wchar_t kFolderFailed[] = L"Не удалось создать папку сеанса сканирования.";
constexpr wchar_t kSessionBusy[] = L"Папка сеанса сканирования занята другой задачей.";
constexpr wchar_t kDeviceLost[] = L"Связь с устройством потеряна.";
constexpr wchar_t kDescriptionNotWritten[] = L"Не удалось записать файл сеанса сканирования.";
constexpr wchar_t kScanNotStored[] = L"Не удалось сохранить скан на диск.";

}  // namespace

CTaskLoadScanData::CTaskLoadScanData(std::wstring device, Nvx::Hw::CPraxoAdapter* adapter,
                                     const Zuv::Service::session_data& session,
                                     IOnDeviceTaskNotice* sink, const DeviceTaskSettings& settings,
                                     std::shared_ptr<platform::Event> sessionStop)
    : COnDeviceTask(std::move(device), adapter, sink, settings),
      session_(session),
      sessionStop_(std::move(sessionStop)) {}

void CTaskLoadScanData::_run(const Zuv::StopHandles& stops) {
    // Every end, a link that cannot be opened included, sends the final report
    // (result 1): the utility's dialog waits for it.
    if (!adapter_->Init(device_, nullptr, true)) {
        ReportProgress(kCollectionEnded, Translate(kInitFailed));
        return;
    }
    const auto folder = Zuv::Service::SessionFolderPath(Zuv::Service::ScanDataFolder(), session_);
    if (!folder || !ZR480::Utilities::CreateDirectoryTree(*folder)) {
        _close_link();
        ReportProgress(kCollectionEnded, Translate(kFolderFailed));
        return;
    }
    auto lock = Zuv::Service::TryLockScanSession(*folder);
    if (!lock) {
        _close_link();
        ReportProgress(kCollectionEnded, Translate(kSessionBusy));
        return;
    }
    const std::filesystem::path description = *folder / Zuv::Service::kSessionDataFileName;
    // Written whole or not at all; one that cannot be read (cut short by a
    // full disk) is written again, since the upload cannot send scans without it.
    if (!Zuv::Service::session_data::Load(description)) {
        const std::string text = session_.ToXml(true);
        if (!platform::ReplaceFile(
                description, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()})) {
            ZR480::Greyfin::Logger().Warning(kLogLevel,
                                             "Praxo::CTaskLoadScanData::Run() - cannot write %s",
                                             description.c_str());
            lock.reset();
            _close_link();
            ReportProgress(kCollectionEnded, Translate(kDescriptionNotWritten));
            return;
        }
    }
    Zuv::StopHandles collectStops = stops;
    if (sessionStop_) collectStops.push_back(sessionStop_.get());
    const std::wstring failure = Collect(collectStops, *folder);
    // Free the session before the end is announced: the utility may send it
    // the moment it hears, and an upload skips a locked session.
    lock.reset();
    ReportProgress(kCollectionEnded, failure);
    _close_link();
}

std::wstring CTaskLoadScanData::Collect(const Zuv::StopHandles& stops,
                                        const std::filesystem::path& folder) {
    Nvx::Hw::device_info info;
    adapter_->GetInfo(info);  // a device that does not say is polled like a single detector
    const auto waitables = Zuv::ToWaitables(stops);
    int failedReads = 0;
    const auto failed = [&failedReads, this] {
        return ++failedReads >= settings_.scanReadFailureLimit;
    };
    for (;;) {
        if (platform::WaitAny(waitables, settings_.scanPoll) >= 0) return L"";  // stopped
        Nvx::Hw::device_scan_state state;
        if (!adapter_->GetState(state)) {
            if (failed()) return Translate(kDeviceLost);
            continue;
        }
        failedReads = 0;
        if (!state.bHasNewScan && info.devClass == kSingleDetector) continue;
        for (uint16_t index = 0; index < state.usScanCount; ++index) {
            std::string bytes;
            if (!adapter_->GetNoteData(index, bytes)) {
                if (failed()) return Translate(kDeviceLost);
                break;
            }
            failedReads = 0;
            const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
            // A scan that cannot be stored ends the load, so that no more are
            // taken from the device only to be lost.
            if (!StoreScanFile(folder, session_.MakeScanFileName(), {data, bytes.size()})) {
                ZR480::Greyfin::Logger().Warning(
                    kLogLevel, "Praxo::CTaskLoadScanData::Run() - scan %u could not be stored",
                    index);
                return Translate(kScanNotStored);
            }
            ++stored_;
            ReportProgress(kScanStored, L"");
            if (Zuv::IsStopRequested(stops)) break;
        }
        if (info.devClass != kSingleDetector) return L"";
    }
}

void CTaskLoadScanData::_report_abort(const std::wstring& reason) {
    ReportProgress(kCollectionEnded, reason);
}

void CTaskLoadScanData::ReportProgress(int result, const std::wstring& failure) {
    Zuv::Service::scan_progress progress;
    progress.kind = kCollectionFromDevice;
    progress.number = stored_;
    progress.result = result;
    progress.error = Zuv::Service::error_info(Zuv::Service::kCategoryDevice, failure);
    const std::string text = Zuv::Service::BuildScanProgressNotice(progress);
    if (result == kCollectionEnded) {
        _notify_text_end(text);
    } else {
        _notify_text(text);
    }
}

}  // namespace Praxo
