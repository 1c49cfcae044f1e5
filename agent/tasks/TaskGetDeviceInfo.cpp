/*
 * Opens a device, reads its information and object registry, and sends the outcome as one notice.
 * _run lets ReadDevice do the exchange, closes the link and then chooses the end: an abort when
 * ReadDevice returned null or a stop is set, else the notice it got, with the trace text as its
 * dump. Failed reads come back as error notices built by ErrorNotice, which the abort uses too.
 */
#include "agent/tasks/TaskGetDeviceInfo.h"

#include "foundation/TextUtils.h"
#include "update/server_client/Translate.h"

namespace Praxo {

using Zuv::Service::device_info_notice;
using Zuv::Service::Translate;

namespace {

constexpr char kRunName[] = "Praxo::CTaskGetDeviceInfo::Run";
constexpr wchar_t kMessageFailed[] = L"Ошибка проверки наличия обновления.";
constexpr wchar_t kInitFailed[] =
    L"Не удалось инициализировать порт взаимодействия с устройством. Init() error.";
constexpr wchar_t kGetInfoFailed[] =
    L"Не удалось получить информацию об устройстве. GetInfo() error.";
constexpr wchar_t kReadObjectFailed[] =
    L"Не удалось прочитать список объектов устройства. ReadObject() error.";

// Filters the registry for ReadDevice. A registry with nothing but types 0, 1 and bmtUndefined
// gives an empty object list, which is noted in the trace but not made an error.
bool IsListedObject(uint32_t type) {
    constexpr uint32_t kFree = 0, kRegistry = 1;
    return type != kFree && type != kRegistry && type != Nvx::Hw::bmtUndefined;
}

}  // namespace

CTaskGetDeviceInfo::CTaskGetDeviceInfo(std::wstring device, Nvx::Hw::CPraxoAdapter* adapter,
                                       int kind, IOnDeviceTaskNotice* sink,
                                       const DeviceTaskSettings& settings)
    : COnDeviceTask(std::move(device), adapter, sink, settings),
      trace_(kRunName, settings.traceDeviceOutputLimit),
      kind_(kind) {}

void CTaskGetDeviceInfo::_run(const Zuv::StopHandles& stops) {
    // Must exist before ReadDevice passes the static hook to Init, so that the device output
    // arriving through the hook lands in trace_.
    CByteSinkAttachment byteSink(trace_);
    std::unique_ptr<device_info_notice> result = ReadDevice(stops);
    // Closed before any end is sent, after a good read, an error or a stop alike, so whoever hears
    // the notice finds the exchange with the device over.
    _close_link();
    // Stopped (the stop events stay set once set): the end is still reported,
    // so that a pass waiting for this device goes on.
    if (!result || Zuv::IsStopRequested(stops)) {
        _report_abort(Translate(kTextTaskStopped));
        return;
    }
    // ErrorNotice sets msgtype to kNoticeError, so the type tells a good read from a failed one.
    const bool success = result->msgtype == Zuv::Service::kNoticeInformation;
    trace_.Line(success ? 137 : 141, L"Device info for '" + device_ +
                                         (success ? L"' success readed." : L"' NOT readed."));
    // Copied last, so that the result line just written is in the dump too.
    result->dump = trace_.Text();
    _notify_end(*result);
}

std::unique_ptr<device_info_notice> CTaskGetDeviceInfo::ReadDevice(const Zuv::StopHandles& stops) {
    if (!adapter_->Init(device_, &CByteSinkAttachment::Hook, true)) {
        trace_.Line(75, L"PF_Init return 0");
        auto notice = ErrorNotice(Translate(kInitFailed));
        notice->portBusy = adapter_->LastInitFoundPortBusy();
        return notice;
    }
    if (Zuv::IsStopRequested(stops)) return nullptr;
    Nvx::Hw::device_info info;
    const bool haveInfo = adapter_->GetInfo(info);
    // A stop outranks a failed read: tested first, it keeps the failure out of the trace. A
    // registry failure below is traced before the stop is looked at, but _run still reports a stop
    // then.
    if (Zuv::IsStopRequested(stops)) return nullptr;
    if (!haveInfo) {
        trace_.Line(93, L"PF_GetInfo return NULL");
        return ErrorNotice(Translate(kGetInfoFailed));
    }
    std::vector<Nvx::Hw::binary_object> registry;
    const bool haveRegistry = adapter_->ReadObject(registry);
    trace_.Append(L"\n");  // ends the device output received so far
    if (!haveRegistry) {
        // A registry that cannot be read after a good GetInfo is still an end
        // the service object must hear of, or its pass would wait for ever.
        trace_.Line(105, L"PF_ReadObject 1 return NULL");
        return ErrorNotice(Translate(kReadObjectFailed));
    }
    if (Zuv::IsStopRequested(stops)) return nullptr;

    auto notice = std::make_unique<device_info_notice>(kind_, device_);
    notice->info = info;
    for (const Nvx::Hw::binary_object& object : registry) {
        if (!IsListedObject(object.Type)) continue;
        notice->objects.push_back(object);
        trace_.Line(117, L"Readed binObject Name='" +
                             ZR480::Utilities::ToWide(object.strName,
                                                      ZR480::Utilities::kCodePageThreadActive) +
                             L"' ver='" + std::to_wstring(object.ulVersion) + L"'");
    }
    if (notice->objects.empty()) trace_.Line(122, L"Empty device repository");
    return notice;
}

// Reached from _run on a stop, from Run when the work threw, and from OnDropped. The dump holds
// whatever was traced up to that moment, so a read that broke off midway still shows how far it
// came.
void CTaskGetDeviceInfo::_report_abort(const std::wstring& reason) {
    auto notice = ErrorNotice(reason);
    notice->dump = trace_.Text();
    _notify_end(*notice);
}

std::unique_ptr<device_info_notice> CTaskGetDeviceInfo::ErrorNotice(
    const std::wstring& description) {
    auto notice = std::make_unique<device_info_notice>(kind_, device_);
    notice->msgtype = Zuv::Service::kNoticeError;
    notice->message = Translate(kMessageFailed);
    notice->error = Zuv::Service::error_info(Zuv::Service::kCategoryDevice, description);
    return notice;
}

}  // namespace Praxo
