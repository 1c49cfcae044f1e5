#include "agent/service/ServiceAdapter.h"

#include <algorithm>
#include <chrono>
#include <cwctype>
#include <exception>
#include <optional>

#include "agent/device/DevicePorts.h"
#include "agent/device/PraxoAdapter.h"
#include "agent/tasks/TaskGetDeviceInfo.h"
#include "agent/tasks/TaskUpdateFirmware.h"
#include "foundation/Logger.h"
#include "foundation/RegistryUtils.h"
#include "foundation/TextUtils.h"
#include "shared_messages/Notifications.h"
#include "update/server_client/FirmwareInfoSource.h"
#include "update/server_client/HasUpdateChecker.h"
#include "update/server_client/Translate.h"
#include "update/store/FirmwareLocalStore.h"
#include "update/store/LocalFirmwareDB.h"
#include "update/store/LocalStoreCleanerThread.h"
#include "update/tasks/CheckFirmwareUpdateTask.h"
#include "update/tasks/DownloadFirmwareTask.h"
#include "update/tasks/ForceUpdateTask.h"
#include "update/tasks/UploadDeviceLogTask.h"

namespace Zuv::Service {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

constexpr wchar_t kLastCheckValue[] = L"LastCheckFirmwareUpdatesTime";
constexpr wchar_t kExpirationValue[] = L"FirmwareExpirationDate";
constexpr wchar_t kNoUpdates[] = L"Для устройства нет обновлений";
constexpr wchar_t kUpdateFailed[] = L"Ошибка процесса обновления прошивки устройства.";
// device_state::updates of a device that needs no update.
constexpr int kUpToDate = 2;

// The record a device-information notice describes.
device_state RecordFrom(const device_info_notice& notice) {
    device_state state;
    state.port = notice.device;
    state.info = notice.info;
    state.objects = notice.objects;
    state.uin = notice.info.GetSerialNumberTextW();
    state.type = notice.info.GetNameW();
    state.connect = !notice.info.strName.empty() || notice.info.ulSerialNum != 0
                        ? kConnectIdentified
                        : kConnectNothing;
    return state;
}

// The "taskprocess" text of one step of a download or an update; nothing for
// a phase the utility does not know.
template <class StepNotice>
std::optional<std::string> TaskStepText(const char* taskName, int id, const StepNotice& notice) {
    const char* phase = notice.phase == kPhaseBegin      ? "begin"
                        : notice.phase == kPhaseProgress ? "inprogress"
                        : notice.phase == kPhaseEnd      ? "end"
                                                         : nullptr;
    if (!phase) return std::nullopt;
    return BuildTaskProcessNotice(id, taskName, phase, notice.msgtype, notice.message, notice.error,
                                  notice.progress);
}

}  // namespace

int PortNumber(const std::wstring& port) {
    auto digit = std::find_if(port.begin(), port.end(), [](wchar_t c) { return std::iswdigit(c); });
    int number = 0;
    for (; digit != port.end() && std::iswdigit(*digit); ++digit) {
        number = number * 10 + (*digit - L'0');
        if (number > 1000000) break;  // no port has such a number; stop before it overflows
    }
    return number;
}

client_device_info ClientDeviceInfo(const device_state& state) {
    client_device_info info;
    info.id = PortNumber(state.port);
    info.connect = state.connect;
    info.updates = state.updates;
    info.type = state.type;
    info.name = state.connect == kConnectIdentified ? state.uin : state.port;
    return info;
}

std::int64_t ReadLastCheckTime() {
    std::wstring text;
    if (!ZR480::Utilities::RegReadStringW(kAgentRegistryKey, kLastCheckValue, text,
                                          platform::Hive::CurrentUser))
        return 0;
    try {
        size_t used = 0;
        const long long value = std::stoll(text, &used, 10);
        return used == text.size() ? value : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

bool WriteAgentRegistryInt(const wchar_t* valueName, std::int64_t value) {
    return ZR480::Utilities::RegWriteStringW(kAgentRegistryKey, valueName, std::to_wstring(value),
                                             platform::Hive::CurrentUser);
}

CServiceAdapter::CServiceAdapter(ZR480::Greyfin::ILogClient* logger, ServiceSettings settings)
    : logger_(logger),
      settings_(settings),
      notifier_(settings.notices),
      lastCheckTime_(ReadLastCheckTime()),
      deviceQueue_(settings.queues),
      serverQueue_(settings.queues),
      busyPorts_(settings.busyPorts, [this](const std::wstring& port) { _retry_busy_port(port); }) {
}

CServiceAdapter::~CServiceAdapter() { Shutdown(); }

void CServiceAdapter::Shutdown() {
    stop_.Set();
    if (checkThread_) checkThread_->Stop();
    busyPorts_.Stop();
    // A server task's end may queue device work and the reverse; each closed
    // queue drops what reaches it from then on.
    serverQueue_.Close();
    deviceQueue_.Close();
    if (cleaner_) cleaner_->Stop();
}

void CServiceAdapter::Prepare(const ServicePreparation& preparation) {
    stop_.Reset();
    dataFolder_ = preparation.dataFolder;
    appVersion_ = preparation.appVersion;
    // The old parts go in the reverse order of their making: each uses the one before.
    checkThread_.reset();
    cleaner_.reset();
    infoSource_.reset();
    store_.reset();
    database_.reset();
    adapter_.reset();
    adapter_ = std::make_unique<Nvx::Hw::CPraxoAdapter>(logger_, preparation.adapterTiming);
    adapter_->SetStopEvent(&stop_);
    database_ = std::make_unique<CLocalFirmwareDB>((dataFolder_ / "zuv1.bin").wstring(), logger_);
    store_ = std::make_unique<CFirmwareLocalStore>(
        database_.get(), static_cast<std::uint32_t>(preparation.expirationHours), logger_);
    infoSource_ = std::make_unique<CFirmwareInfoSource>(
        options_.GetServerName(), (dataFolder_ / "Trace.xml").wstring(), appVersion_, store_.get());
    cleaner_ = std::make_unique<CLocalStoreCleanerThread>(preparation.expirationHours, store_.get(),
                                                          logger_);
    checkThread_ =
        std::make_unique<CCheckFirmwareUpdatesThread>(this, logger_, settings_.checkThread);
}

// ---- device arrival and removal -------------------------------------------

void CServiceAdapter::OnPortChange(const platform::PortChange& change) {
    const std::wstring port = ZR480::Utilities::FromUtf8(change.port);
    if (change.kind == platform::PortChange::Kind::Removal) {
        _on_port_removal(port);
        return;
    }
    // Only the maker's devices, by the product id of the port's hardware id.
    const std::vector<std::wstring> makers = Nvx::Hw::FindDevicePorts();
    if (std::find(makers.begin(), makers.end(), port) == makers.end()) return;
    _on_port_arrival(port);
}

void CServiceAdapter::_on_port_arrival(const std::wstring& port) {
    {
        Lock lock(lock_);
        const bool returned = departedPorts_.erase(port) > 0;
        if (devices_.count(port)) return;
        const auto waiting = std::find(pendingChecks_.begin(), pendingChecks_.end(), port);
        if (waiting != pendingChecks_.end()) {
            // Found by the start-up scan as well: the pass reads it once.
            if (!returned) return;
            // It left and came back while waiting: it is a new arrival, read
            // on its own, and the pass goes on without it. The pass's front
            // stays: its read or check is under way, and its end moves the
            // pass on.
            if (waiting != pendingChecks_.begin()) pendingChecks_.erase(waiting);
        }
        device_state& state = devices_[port];
        state.port = port;
        state.connect = kConnectReading;
    }
    if (logger_)
        logger_->Trace(kLogLevel, "Zuv::Service::CServiceAdapter::_on_port_arrival() - %s",
                       ZR480::Utilities::ToUtf8(port).c_str());
    Notify(BuildDevArrivalNotice(PortNumber(port), port), false);
    deviceQueue_.Push(new Praxo::CTaskGetDeviceInfo(port, adapter_.get(), kNoticeDeviceInfo, this,
                                                    settings_.deviceTasks));
}

void CServiceAdapter::_on_port_removal(const std::wstring& port) {
    bool known = false;
    {
        Lock lock(lock_);
        departedPorts_.insert(port);
        updateLists_.erase(port);
        known = devices_.erase(port) > 0;
    }
    busyPorts_.Forget(port);
    // Cut the link at once: a task working on the device gets no further
    // answer and fails when its current reply wait ends, instead of going on
    // with its next commands; nothing here waits for it.
    Nvx::Hw::CPraxoAdapter::AbortPort(port);
    if (!known) return;
    if (logger_)
        logger_->Trace(kLogLevel, "Zuv::Service::CServiceAdapter::_on_port_removal() - %s",
                       ZR480::Utilities::ToUtf8(port).c_str());
    Notify(BuildDevRemoveNotice(PortNumber(port)), false);
}

void CServiceAdapter::_retry_busy_port(const std::wstring& port) {
    Lock lock(lock_);
    if (departedPorts_.count(port)) return;
    deviceQueue_.Push(new Praxo::CTaskGetDeviceInfo(port, adapter_.get(), kNoticeDeviceInfo, this,
                                                    settings_.deviceTasks));
}

void CServiceAdapter::OnFirmwareCachingRequest() {
    WriteAgentRegistryInt(kExpirationValue, kCachingExpirationHours);
    if (infoSource_) infoSource_->KeepDownloadedObjects();
    if (store_) store_->SetExpiry(kCachingExpirationHours);
    if (cleaner_) cleaner_->SetExpiry(kCachingExpirationHours);
}

// ---- notices --------------------------------------------------------------

void CServiceAdapter::OnDeviceTaskNotice(const task_notice* notice) {
    if (!notice) return;
    switch (notice->kind) {
        case kNoticeDeviceInfo:
        case kNoticeDeviceInfoForUpdate:
            if (auto* info = dynamic_cast<const device_info_notice*>(notice))
                _on_device_info_ready(*info);
            break;
        case kNoticeFirmwareUpdate:
            if (auto* update = dynamic_cast<const update_notice*>(notice))
                _on_firmware_update_notice(*update);
            break;
        default:
            break;
    }
}

void CServiceAdapter::OnServiceTaskNotice(const task_notice* notice) {
    if (!notice) return;
    switch (notice->kind) {
        case kNoticeDownload:
            if (auto* download = dynamic_cast<const download_notice*>(notice))
                _on_download_finished(*download);
            break;
        case kNoticeForceUpdate:
            if (auto* force = dynamic_cast<const force_update_notice*>(notice))
                _on_force_update_notice(*force);
            break;
        case kNoticeCheck:
        case kNoticeCheckForUpdate:
            if (auto* check = dynamic_cast<const check_notice*>(notice))
                _on_update_check_result(*check);
            break;
        default:
            break;
    }
}

bool CServiceAdapter::Notify(const std::string& text, bool async) {
    return notifier_.Notify(text, async);
}

void CServiceAdapter::_send(const std::vector<std::string>& texts) {
    for (const std::string& text : texts) Notify(text, false);
}

// ---- check passes ---------------------------------------------------------

void CServiceAdapter::CheckUpdate(bool automatic) {
    Lock lock(lock_);
    // The new pass replaces the one running: it takes over the devices still
    // waiting in it, which are not listed before they have been read.
    std::set<std::wstring> ports(pendingChecks_.begin(), pendingChecks_.end());
    for (const auto& entry : devices_) ports.insert(entry.first);
    _queue_get_device_info({ports.begin(), ports.end()}, automatic);
}

void CServiceAdapter::_queue_get_device_info(const std::vector<std::wstring>& ports,
                                             bool automatic) {
    Lock lock(lock_);
    pendingChecks_.assign(ports.begin(), ports.end());
    automaticPass_ = automatic;
    if (!pendingChecks_.empty()) _push_device_info_task(pendingChecks_.front());
}

void CServiceAdapter::_push_device_info_task(const std::wstring& port) {
    deviceQueue_.Push(new Praxo::CTaskGetDeviceInfo(
        port, adapter_.get(), automaticPass_ ? kNoticeDeviceInfoForUpdate : kNoticeDeviceInfo, this,
        settings_.deviceTasks));
}

// A read or a check that failed while the agent is ending was cut by the end
// (stopped, or dropped by its closed queue): it says nothing of the device, and
// a utility must not be told the device became unreadable or its check failed.
bool CServiceAdapter::_cut_by_the_end(const task_notice& notice) {
    if (notice.msgtype != kNoticeError || !stop_.IsSet()) return false;
    if (logger_)
        logger_->Trace(kLogLevel,
                       "Zuv::Service::CServiceAdapter - %s: a read or check ended by the agent's "
                       "end is not reported",
                       ZR480::Utilities::ToUtf8(notice.device).c_str());
    return true;
}

bool CServiceAdapter::_is_pass_device(const std::wstring& port) const {
    return !pendingChecks_.empty() && pendingChecks_.front() == port;
}

void CServiceAdapter::_on_device_info_ready(const device_info_notice& notice) {
    device_state copy;
    {
        Lock lock(lock_);
        // Its device left while being read: its devremove went out already,
        // and a record now would hide the device's next arrival.
        if (departedPorts_.count(notice.device)) {
            if (_is_pass_device(notice.device)) {
                pendingChecks_.pop_front();
                _advance_pass();
            }
            return;
        }
        if (_cut_by_the_end(notice)) return;
        if (notice.portBusy) {
            if (busyPorts_.Schedule(notice.device)) {
                // Another program holds the port: the device is read once it
                // lets go, on its own, and the pass does not wait for that.
                if (logger_)
                    logger_->Trace(kLogLevel,
                                   "Zuv::Service::CServiceAdapter::_on_device_info_ready() - %s "
                                   "is busy, trying again",
                                   ZR480::Utilities::ToUtf8(notice.device).c_str());
                if (_is_pass_device(notice.device)) {
                    pendingChecks_.pop_front();
                    _advance_pass();
                }
                return;
            }
            if (logger_)
                logger_->Warning(kLogLevel,
                                 "Zuv::Service::CServiceAdapter::_on_device_info_ready() - %s "
                                 "stayed busy, no more tries",
                                 ZR480::Utilities::ToUtf8(notice.device).c_str());
        } else {
            busyPorts_.Forget(notice.device);
        }
        device_state& record = devices_[notice.device];
        record = RecordFrom(notice);
        copy = record;
    }
    copy.trace = notice.dump;
    if (notice.msgtype != kNoticeError) {
        copy.updates = 1;
        client_device_info info = ClientDeviceInfo(copy);
        info.msgtype = notice.msgtype;
        info.message = notice.message;
        Notify(BuildDeviceInfoNotice(info, notice.error), false);
        serverQueue_.Push(new CTaskCheckFirmwareUpdate(
            infoSource_.get(), notice.device, copy,
            notice.kind == kNoticeDeviceInfoForUpdate ? kNoticeCheckForUpdate : kNoticeCheck, this,
            logger_));
        return;
    }
    copy.connect = kConnectNothing;
    client_device_info info = ClientDeviceInfo(copy);
    info.msgtype = notice.msgtype;
    info.message = notice.message;
    Notify(BuildDeviceInfoNotice(info, notice.error), false);
    // A device that cannot be read does not hold up the others: the pass
    // goes on. A device read on its own (one that just arrived) leaves the
    // pass alone.
    Lock lock(lock_);
    if (!_is_pass_device(notice.device)) return;
    pendingChecks_.pop_front();
    _advance_pass();
}

void CServiceAdapter::_on_update_check_result(const check_notice& notice) {
    const int id = PortNumber(notice.device);
    if (notice.phase == kPhaseBegin) {
        Notify(BuildHasFwUpdateBeginNotice(id), false);
        return;
    }
    if (notice.phase != kPhaseEnd || _cut_by_the_end(notice)) return;
    {
        Lock lock(lock_);
        auto found = devices_.find(notice.device);
        if (found != devices_.end() && notice.msgtype == kNoticeError) {
            // A failed check learnt nothing: what the last good one found
            // out of date still is, and is still offered to an update.
            auto known = updateLists_.find(notice.device);
            const bool outOfDate = known != updateLists_.end() && !known->second.empty();
            found->second.updates = outOfDate ? CHasUpdateChecker::kUpdateAvailable : notice.state;
        } else if (found != devices_.end()) {
            found->second.updates = notice.state;
            found->second.needLog = notice.reply.options.needLog;
            updateLists_[notice.device] = notice.objectIds;
        }
    }
    fw_check_outcome outcome;
    outcome.state = notice.state;
    outcome.msgtype = notice.msgtype;
    outcome.message = notice.message;
    outcome.allow_scanning = notice.reply.options.allowScanning;
    outcome.attribute_name = notice.reply.attributeName;
    outcome.error = notice.error;
    Notify(BuildHasFwUpdateEndNotice(id, outcome), false);

    Lock lock(lock_);
    // Only the check of the pass's own device moves the pass on; a device
    // checked on its own (one that just arrived) must not skip another. A
    // failed check (an unreachable server) moves it on as well: the devices
    // behind would otherwise never be read, and listed, at all.
    if (!_is_pass_device(notice.device)) return;
    pendingChecks_.pop_front();
    _advance_pass();
}

void CServiceAdapter::_advance_pass() {
    if (!pendingChecks_.empty()) {
        _push_device_info_task(pendingChecks_.front());
    } else if (automaticPass_ && options_.GetAutoUpdate()) {
        _cmd_updateall();
    }
}

// ---- updates --------------------------------------------------------------

void CServiceAdapter::_start_firmware_download(const device_state& device) {
    Lock lock(lock_);
    auto found = updateLists_.find(device.port);
    // Nothing out of date: a download of nothing would restart the device for
    // no reason and report an update that never happened.
    if (found == updateLists_.end() || found->second.empty()) {
        Notify(BuildErrorMessageNotice(Translate(kNoUpdates), error_info()), true);
        return;
    }
    if (_begin_requested_update(device.port))
        _push_download(device.port, device.uin, found->second, false);
}

void CServiceAdapter::_start_forced_update(const device_state& device) {
    // Under way from here: its first stage (the device opened, the server
    // asked) comes before any download, and nothing else may write the
    // device meanwhile.
    if (!_begin_requested_update(device.port)) return;
    serverQueue_.Push(new TaskForceUpdateFirmware(device.port, adapter_.get(), device.uin,
                                                  infoSource_.get(), cleaner_.get(), this,
                                                  &deviceQueue_));
}

bool CServiceAdapter::_begin_requested_update(const std::wstring& port) {
    if (updatesUnderWay_.Begin(port)) return true;
    if (const auto since = updatesUnderWay_.Since(port); since && logger_)
        logger_->Trace(kLogLevel,
                       "Zuv::Service::CServiceAdapter - %s has had an update under way for %lld "
                       "ms, another is refused",
                       ZR480::Utilities::ToUtf8(port).c_str(),
                       static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  platform::SteadyNow() - *since)
                                                  .count()));
    Notify(BuildErrorMessageNotice(Translate(kTextUpdateNotStarted), error_info()), true);
    return false;
}

void CServiceAdapter::_push_download(const std::wstring& port, const std::wstring& uin,
                                     const std::vector<uint32_t>& ids, bool eraseFirst) {
    serverQueue_.Push(new CTaskDownloadFirmware(port, uin, ids, infoSource_.get(), cleaner_.get(),
                                                this, eraseFirst));
}

void CServiceAdapter::_cmd_updateall() {
    Lock lock(lock_);
    updateAll_.clear();
    for (const auto& [port, state] : devices_)
        if (state.updates == 0) updateAll_.push_back(port);
    _advance_updateall();
}

void CServiceAdapter::_advance_updateall() {
    while (!updateAll_.empty()) {
        const std::wstring& port = updateAll_.front();
        auto device = devices_.find(port);
        auto ids = updateLists_.find(port);
        // A device whose update (its own, a forced one or an earlier pass's)
        // is under way is written by that update: the pass goes on without it.
        if (device != devices_.end() && ids != updateLists_.end() && !ids->second.empty() &&
            updatesUnderWay_.Begin(port)) {
            _push_download(port, device->second.uin, ids->second, false);
            return;
        }
        // Gone, updated since the pass began, or under way: nothing to do for it.
        updateAll_.pop_front();
    }
}

void CServiceAdapter::_queue_trace_upload(const std::wstring& port, const std::wstring& uin,
                                          const std::wstring& trace) {
    deviceQueue_.Push(new CTaskUploadDeviceLog(options_.GetServerName(), port, uin, trace,
                                               (dataFolder_ / "firmware" / "Trace.xml").wstring(),
                                               this));
}

void CServiceAdapter::_on_download_finished(const download_notice& notice) {
    const int id = PortNumber(notice.device);
    const bool ended = notice.phase == kPhaseEnd;
    // With nothing to write the update ends here, and its device is free
    // before the utility hears of the end.
    if (ended && (notice.msgtype == kNoticeError || !notice.objects))
        updatesUnderWay_.End(notice.device);
    if (const auto text = TaskStepText("downloadfw", id, notice)) Notify(*text, false);
    if (!ended) return;

    std::vector<std::string> texts;
    {
        Lock lock(lock_);
        // The download belongs to the device it was fetched for: a device
        // that took the port meanwhile gets neither its trace nor its firmware.
        auto found = devices_.find(notice.device);
        device_state* device =
            found != devices_.end() && found->second.uin == notice.uin ? &found->second : nullptr;
        if (device && device->needLog) {
            device->trace = notice.trace;
            if (notice.msgtype == kNoticeError) {
                _queue_trace_upload(device->port, device->uin, device->trace);
                device->trace.clear();
            }
        }
        if (notice.msgtype != kNoticeError && notice.objects) {
            if (device) {
                Praxo::CTaskUpdateFirmware::Options options;
                options.eraseFirst = notice.eraseFirst;
                deviceQueue_.Push(new Praxo::CTaskUpdateFirmware(
                    *device, adapter_.get(), *notice.objects, infoSource_.get(), this, options,
                    settings_.deviceTasks));
            } else {
                updatesUnderWay_.End(notice.device);
                texts.push_back(BuildTaskProcessNotice(
                    id, "updatefw", "end", kNoticeError, Translate(kUpdateFailed),
                    error_info(kCategoryDevice, Translate(Praxo::kTextDeviceDisconnected)), 1.0));
            }
        }
    }
    _send(texts);
}

void CServiceAdapter::_on_firmware_update_notice(const update_notice& notice) {
    const auto text = TaskStepText("updatefw", PortNumber(notice.device), notice);
    if (notice.phase != kPhaseEnd) {
        if (text) Notify(*text, false);
        return;
    }
    const bool failed = notice.msgtype == kNoticeError;
    {
        // Settled before the utility hears of the end: a request that
        // follows the end finds the device free and as the update left it.
        Lock lock(lock_);
        auto found = devices_.find(notice.device);
        if (found != devices_.end()) {
            if (notice.state.needLog) found->second.trace.clear();
            // The device now holds the whole set its last check found out of
            // date: it needs no update until a check says otherwise, and
            // nothing is written twice. A failed update leaves it out of date.
            if (!failed) {
                found->second.updates = kUpToDate;
                updateLists_.erase(notice.device);
            }
        }
        updatesUnderWay_.End(notice.device);
    }
    if (text) Notify(*text, false);
    Lock lock(lock_);
    if (notice.state.needLog)
        _queue_trace_upload(notice.state.port, notice.state.uin, notice.state.trace);
    _continue_updateall(notice.device, failed);
}

void CServiceAdapter::_continue_updateall(const std::wstring& finishedPort, bool failed) {
    // Only the end of the pass's own device moves the pass on (as with check passes).
    if (updateAll_.empty() || updateAll_.front() != finishedPort) return;
    updateAll_.pop_front();
    // A failed update leaves the rest waiting for the next pass.
    if (!failed) _advance_updateall();
}

void CServiceAdapter::_on_force_update_notice(const force_update_notice& notice) {
    const int id = PortNumber(notice.device);
    if (notice.phase == kPhaseBegin) {
        Notify(BuildTaskProcessNotice(id, "downloadfw", "begin", notice.msgtype, notice.message,
                                      notice.error, 0.0),
               false);
        return;
    }
    if (notice.phase != kPhaseEnd) return;
    if (notice.msgtype == kNoticeError) {
        updatesUnderWay_.End(notice.device);
        Notify(BuildTaskProcessNotice(id, "downloadfw", "end", kNoticeError, notice.message,
                                      notice.error, 1.0),
               false);
        return;
    }
    // The update that writes this download erases the device first; it goes
    // on under the forced update's hold on the device.
    Lock lock(lock_);
    _push_download(notice.device, notice.uin, notice.objectIds, true);
}

// ---- look-ups -------------------------------------------------------------

bool CServiceAdapter::_get_device_by_id(int id, device_state& out) {
    Lock lock(lock_);
    for (const auto& [port, state] : devices_) {
        if (PortNumber(port) == id) {
            out = state;
            return true;
        }
    }
    return false;
}

std::wstring CServiceAdapter::_find_port_by_uin(const std::wstring& uin) {
    Lock lock(lock_);
    for (const auto& [port, state] : devices_)
        if (state.uin == uin) return port;
    return {};
}

bool CServiceAdapter::_get_device_info_by_port(const std::wstring& port, device_state& out) {
    Lock lock(lock_);
    auto found = port.empty() ? devices_.begin() : devices_.find(port);
    if (found == devices_.end()) return false;
    out = found->second;
    return true;
}

std::vector<device_state> CServiceAdapter::Devices() {
    Lock lock(lock_);
    std::vector<device_state> copies;
    for (const auto& entry : devices_) copies.push_back(entry.second);
    return copies;
}

std::vector<std::wstring> CServiceAdapter::PendingChecks() {
    Lock lock(lock_);
    return {pendingChecks_.begin(), pendingChecks_.end()};
}

std::int64_t CServiceAdapter::LastCheckTime() {
    Lock lock(lock_);
    return lastCheckTime_;
}

void CServiceAdapter::SetLastCheckTime(std::int64_t seconds) {
    Lock lock(lock_);
    if (lastCheckTime_ == seconds) return;
    lastCheckTime_ = seconds;
    WriteAgentRegistryInt(kLastCheckValue, seconds);
}

}  // namespace Zuv::Service
