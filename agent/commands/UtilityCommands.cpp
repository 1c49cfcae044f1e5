/*
 * Runs the utility's XML requests: the root element's name picks a handler from a table, and the
 * handler works through the service object. The reply starts as "<ok/>", so a handler touches it
 * only when it has something else to say. Work for a device or the update server goes to the
 * service or one of its queues, and an outcome known later reaches the utility as a notification,
 * not as the reply. The pipe class at the end owns the dispatcher and feeds it requests from its
 * own thread.
 */
#include "agent/commands/UtilityCommands.h"

#include <tinyxml.h>

#include <algorithm>
#include <exception>
#include <optional>

#include "agent/service/ServiceAdapter.h"
#include "agent/tasks/TaskLoadScanData.h"
#include "agent/tasks/TextReportingTasks.h"
#include "foundation/Logger.h"
#include "foundation/TextUtils.h"
#include "foundation/XmlDocument.h"
#include "shared_messages/AgentOptions.h"
#include "shared_messages/AgentRequests.h"
#include "shared_messages/Notifications.h"
#include "shared_messages/OtherDeviceRequest.h"
#include "shared_messages/SessionData.h"
#include "update/server_client/FirmwareInfoSource.h"
#include "update/server_client/FwUpdateReport.h"
#include "update/server_client/Translate.h"
#include "update/tasks/FwUpdateReportTask.h"
#include "update/tasks/PrepareOfflineUpdateTask.h"
#include "update/tasks/SendScanDataTask.h"

namespace Zuv::Service {

namespace {

constexpr unsigned kLogLevel = 88;

// These texts pass through Translate where they are used, not here.
constexpr wchar_t kDateTimeNotSet[] = L"Не удалось установить Дату/Время";
constexpr wchar_t kLogModeNotChanged[] = L"Не удалось изменить режим логирования";
constexpr wchar_t kBlackListNotUpdated[] = L"Не удалось обновить файл чёрного списка";
constexpr wchar_t kOtherDeviceIncomplete[] =
    L"Не указаны модель, производитель или серийный номер устройства";

constexpr char kOkReply[] = "<ok/>";

// Whole seconds, with the fraction cut off: 1500 ms after the epoch gives 1.
std::int64_t SecondsSince1970() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// In the order the names are compared; the first that matches runs.
const CUtilityCommands::Command CUtilityCommands::kCommands[] = {
    {"getalldevinfo", &CUtilityCommands::_getalldevinfo},
    {"getoptions", &CUtilityCommands::_getoptions},
    {"app_options", &CUtilityCommands::_app_options},
    {"updatefw", &CUtilityCommands::_updatefw},
    {"updateall", &CUtilityCommands::_updateall},
    {"checkupdate", &CUtilityCommands::_checkupdate},
    {"quit", &CUtilityCommands::_quit},
    {"SessionData", &CUtilityCommands::_session_data},
    {"stop_load_scan_data", &CUtilityCommands::_stop_load_scan_data},
    {"send_scan_data", &CUtilityCommands::_send_scan_data},
    {"prepare_offline_update", &CUtilityCommands::_prepare_offline_update},
    {"force_updatefw", &CUtilityCommands::_force_updatefw},
    {"add_other_device", &CUtilityCommands::_add_other_device},
    {"set_device_date_time", &CUtilityCommands::_set_device_date_time},
    {"log_ctl_on", &CUtilityCommands::_log_ctl_on},
    {"log_ctl_off", &CUtilityCommands::_log_ctl_off},
    {"blacklist", &CUtilityCommands::_blacklist},
};

CUtilityCommands::CUtilityCommands(CServiceAdapter& service, std::function<void()> quit)
    : service_(service), quit_(std::move(quit)) {}

std::string CUtilityCommands::_process_pipe_command(const std::string& request) {
    TiXmlDocument document;
    // An empty reply means that nothing is sent back, which differs from kErrorReply: text that is
    // not XML gets silence, while a well-formed element with an unknown name gets the error reply.
    if (!ZR480::Utilities::ParseXmlDocument(document, request)) return {};
    const std::string name = GetRootName(document);
    if (name.empty()) return {};

    // Set before the handler runs, so a handler that leaves the reply alone has answered "<ok/>",
    // even if it found no device and only queued an error notification.
    std::string reply = kOkReply;
    for (const Command& command : kCommands) {
        // The match is exact and case-sensitive: "SessionData" runs its handler, "sessiondata"
        // falls through to the error reply.
        if (name == command.name) {
            (this->*command.handler)(Request{document, request, GetIdAttribute(document)}, reply);
            return reply;
        }
    }
    return kErrorReply;
}

void CUtilityCommands::_getalldevinfo(const Request&, std::string& reply) {
    // The copy comes in the key order of the port names.
    reply = "<result>";
    for (const device_state& device : service_.Devices())
        reply += BuildDeviceInfoNotice(ClientDeviceInfo(device));
    // With no devices the reply is "<result></result>", still one XML element that the utility can
    // parse.
    reply += "</result>";
}

void CUtilityCommands::_getoptions(const Request&, std::string& reply) {
    reply = service_.Options().ToXml();
}

void CUtilityCommands::_app_options(const Request& request, std::string& reply) {
    // Taken before Set, because both the server name and the check settings are compared with the
    // old values below.
    const agent_options before = service_.Options().Get();
    const agent_options after = agent_options::FromXml(request.text);
    const bool written = service_.Options().Set(after);
    // The server that is now held, which a failed write has left as it was.
    const std::wstring server = service_.Options().GetServerName();
    // The firmware source keeps its own server address, so it has to be told of a new one; the
    // service may have no source.
    if (server != before.server_name && service_.InfoSource())
        service_.InfoSource()->SetServerAddress(server);
    if (!written) {
        reply = kErrorReply;
        return;
    }

    // A new time matters only while checks are enabled. Switching them on, or moving the time
    // while they are on, is answered with the next check time; switching them off, or saving the
    // same values again, keeps "<ok/>".
    const bool checkChanged =
        after.check_firmware_updates_enabled != before.check_firmware_updates_enabled ||
        after.check_firmware_updates_time != before.check_firmware_updates_time;
    if (!after.check_firmware_updates_enabled || !checkChanged) return;
    const std::int64_t now = SecondsSince1970();
    // GetNextCheckTime gives a distance from now, not a point in time: with now = 1000 and a
    // result of 600, the notice carries 1600. The same now goes into both terms so that they
    // agree.
    const std::int64_t next = now + GetNextCheckTime(after.check_firmware_updates_time, now);
    reply = BuildCheckUpdateTimeNotice(service_.LastCheckTime(), next);
}

void CUtilityCommands::_updatefw(const Request& request, std::string&) {
    // No else branch is needed: _device_or_report has already told the utility when the id is
    // unknown.
    if (const auto device = _device_or_report(request.id, kTextUpdateNotStarted))
        service_._start_firmware_download(*device);
}

void CUtilityCommands::_updateall(const Request&, std::string&) { service_._cmd_updateall(); }

void CUtilityCommands::_checkupdate(const Request&, std::string&) { service_.CheckUpdate(false); }

void CUtilityCommands::_quit(const Request&, std::string&) {
    // An empty std::function would throw when called. The "<ok/>" leaves only after quit_ returns,
    // which is why it must not block.
    if (quit_) quit_();
}

void CUtilityCommands::_session_data(const Request& request, std::string&) {
    const session_data session = session_data::Parse(request.text);
    // A device still being read has no UIN yet; an empty UIN names no device.
    if (session.uin.empty()) return;
    // The session names its device by UIN, but the task addresses it by port. An unknown UIN
    // queues nothing and sends no notification; the reply is still "<ok/>".
    const std::wstring port = service_._find_port_by_uin(session.uin);
    if (port.empty()) return;
    // Manual reset keeps the event set once it is set, so a load that is still waiting in the
    // queue finds it set when it starts.
    auto stop = std::make_shared<platform::Event>(platform::Event::Mode::ManualReset, false);
    // Drops the entries of loads that have ended, so the list does not grow with every session.
    std::erase_if(scanLoadStops_, [](const auto& held) { return held.expired(); });
    // Only a weak reference is kept; the task holds the shared one, so the event lives as long as
    // its load. It is listed before the push, so no queued load lacks an entry here.
    scanLoadStops_.push_back(stop);
    service_.DeviceQueue().Push(new Praxo::CTaskLoadScanData(
        port, service_.Adapter(), session, &service_, service_.Settings().deviceTasks, stop));
}

void CUtilityCommands::_stop_load_scan_data(const Request&, std::string&) {
    // Only the scan loads end (a load still waiting ends as soon as it
    // starts): the updates and other tasks queued behind them still run.
    for (const auto& held : scanLoadStops_)
        if (auto stop = held.lock()) stop->Set();
    // Each load has an event of its own, so one started after this begins with an unset stop and
    // the earlier request cannot end it.
    scanLoadStops_.clear();
}

void CUtilityCommands::_send_scan_data(const Request&, std::string&) {
    // The server name is read now, when the command is handled, and goes to the task as an
    // argument.
    service_.ServerQueue().Push(
        new CTaskSendScanData(service_.Options().GetServerName(), &service_));
}

void CUtilityCommands::_prepare_offline_update(const Request& request, std::string&) {
    // The UIN comes from the request and is not looked up among the service's devices, so an
    // update can be prepared for a device that is not connected.
    service_.ServerQueue().Push(new CTaskPrepareOfflineUpdate(
        service_.Options().GetServerName(), ReadUinAttribute(request.text), service_.AppVersion(),
        &service_, service_.Store(), service_.Cleaner()));
}

void CUtilityCommands::_force_updatefw(const Request& request, std::string&) {
    if (const auto device = _device_or_report(request.id, kTextUpdateNotStarted))
        service_._start_forced_update(*device);
}

void CUtilityCommands::_add_other_device(const Request& request, std::string&) {
    const other_device_request device = ParseAddOtherDevice(request.text);
    // An incomplete device is not reported to the server; the utility waits
    // for the outcome all the same.
    if (device.model.empty() || device.vendor.empty() || device.serial.empty()) {
        // The refusal has the same notice form as a real outcome, so the utility needs no separate
        // path for it.
        result_notice outcome;
        outcome.result = false;
        outcome.error = error_info(kCategoryDevice, Translate(kOtherDeviceIncomplete));
        _send_later(BuildAddOtherDeviceNotice(outcome));
        return;
    }
    // The device is announced to the server as a successful update report with nvx off, carrying
    // only the vendor, model and serial number from the request. The task reports the outcome
    // afterwards.
    fw_update_report report;
    report.vendor = device.vendor;
    report.model = device.model;
    report.device_id = device.serial;
    report.sp_id.clear();
    report.nvx = false;
    report.result = true;
    service_.ServerQueue().Push(new CTaskFwUpdateReport(
        service_.Options().GetServerName(), std::move(report), &service_, service_.Logger()));
}

void CUtilityCommands::_set_device_date_time(const Request& request, std::string&) {
    // The device state is a copy, so the port given to the task stays valid whatever happens to
    // the service's list meanwhile.
    const auto device = _device_or_report(request.id, kDateTimeNotSet);
    if (!device) return;
    service_.DeviceQueue().Push(new Praxo::CTaskSetDateTime(device->port, service_.Adapter(),
                                                            &service_, service_.Logger(),
                                                            service_.Settings().deviceTasks));
}

void CUtilityCommands::_log_ctl_on(const Request& request, std::string&) {
    _log_ctl(request.id, true);
}

void CUtilityCommands::_log_ctl_off(const Request& request, std::string&) {
    _log_ctl(request.id, false);
}

void CUtilityCommands::_log_ctl(int id, bool on) {
    // Both log commands end here; they differ only in the on flag, and share one failure text.
    const auto device = _device_or_report(id, kLogModeNotChanged);
    if (!device) return;
    service_.DeviceQueue().Push(new Praxo::CTaskLogCtl(device->port, service_.Adapter(), on,
                                                       &service_, service_.Logger(),
                                                       service_.Settings().deviceTasks));
}

void CUtilityCommands::_blacklist(const Request& request, std::string&) {
    const auto device = _device_or_report(request.id, kBlackListNotUpdated);
    if (!device) return;
    // The file name is taken from the parsed document, so XML escapes in the path are already
    // resolved.
    service_.DeviceQueue().Push(new Praxo::CTaskUpdateBlackList(
        device->port, service_.Adapter(), GetFileNameAttributeW(request.document), &service_,
        service_.Logger(), service_.Settings().deviceTasks));
}

void CUtilityCommands::_send_later(const std::string& notification) {
    // An exception let through here would leave the handler and _process_pipe_command before the
    // reply is returned, so the utility would get no "<ok/>" either.
    try {
        service_.Notify(notification, true);
    } catch (const std::exception& e) {
        // The command itself was handled; only the utility's message is lost.
        ZR480::Greyfin::Logger().Warning(
            kLogLevel, "Zuv::Service::CUtilityCommands - a notification could not be sent: %s",
            e.what());
    }
}

// An unknown id yields nullopt after the error notification is queued, so callers just return. For
// example, "log_ctl_on" with an id that no device has is answered "<ok/>" and followed by an error
// message made from kLogModeNotChanged.
std::optional<device_state> CUtilityCommands::_device_or_report(int id, const wchar_t* failure) {
    device_state device;
    if (service_._get_device_by_id(id, device)) return device;
    _send_later(BuildErrorMessageNotice(Translate(failure)));
    return std::nullopt;
}

// The thread's callback uses commands_ and the thread works on server_, so both are declared, and
// therefore built, before thread_. Construction does not begin serving; Start does.
CUtilityCommandPipe::CUtilityCommandPipe(CServiceAdapter& service, std::function<void()> quit,
                                         UtilityPipeSettings settings)
    : service_(service),
      commands_(service, std::move(quit)),
      server_(CUtilityCommands::kRequestLimit, settings.acceptRetryDelay, settings.clientTimeout),
      thread_(kUtilityCommandPipeName, server_, [this](const std::string& request) {
          return commands_._process_pipe_command(request);
      }) {}

void CUtilityCommandPipe::Start() {
    // The service may run without a logger.
    if (service_.Logger())
        service_.Logger()->Trace(kLogLevel,
                                 "Zuv::Service::CServiceAdapter::fnPipeServer() - started");
    thread_.Start();
}

void CUtilityCommandPipe::Stop() { thread_.Stop(); }

}  // namespace Zuv::Service
