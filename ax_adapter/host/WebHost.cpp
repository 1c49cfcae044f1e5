#include "ax_adapter/host/WebHost.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "ax_adapter/AxPraxoInterfaces.h"
#include "ax_adapter/host/HostMessages.h"
#include "ax_adapter/host/NativeMessaging.h"
#include "ax_adapter/host/WebOrigin.h"
#include "foundation/TextUtils.h"
#include "platform/Registry.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Dispatch.h"
#include "platform/com/Loader.h"

namespace AxPraxo::Host {

using namespace com;

namespace {

std::string Narrow(BSTR text) {
    return ZR480::Utilities::ToNarrow(std::wstring(BstrView(text)),
                                      ZR480::Utilities::kCodePageThreadActive);
}

// The control and the sink that forwards its events, for the life of a session.
class ControlSession {
public:
    explicit ControlSession(NativeMessageWriter& writer) : writer_(writer) {}
    ~ControlSession() {
        if (point_) point_->Unadvise(cookie_);
    }

    bool Open(std::string& error) {
        if (FAILED(CreateInstance(kVersionIndependentProgId, IID_IPraxoAdapter, control_.PutVoid(),
                                  error))) {
            return false;
        }
        auto container = control_.As<IConnectionPointContainer>(IID_IConnectionPointContainer);
        if (!container ||
            FAILED(container->FindConnectionPoint(DIID__IPraxoAdapterEvents, point_.Put()))) {
            error = "the control raises no events";
            return false;
        }
        DispatchSink* sink = DispatchSink::Create(
            DIID__IPraxoAdapterEvents, [this](DISPID id, const DISPPARAMS& params) {
                if (id == DISPID_OnDeviceArrival && params.cArgs == 1 &&
                    params.rgvarg[0].vt == VT_BSTR) {
                    writer_.Write(ArrivalMessage(Narrow(params.rgvarg[0].bstrVal)));
                } else if (id == DISPID_OnDeviceRemove) {
                    writer_.Write(RemovalMessage());
                }
                return S_OK;
            });
        const HRESULT hr = point_->Advise(sink, &cookie_);
        sink->Release();
        if (FAILED(hr)) error = "the control took no event sink";
        return SUCCEEDED(hr);
    }

    std::string Answer(const HostRequest& request) {
        if (request.method == HostRequest::Method::GetSerialNumber) {
            BSTR serial = nullptr;
            const HRESULT hr = control_->GetSerialNumber(&serial);
            if (hr == E_DEVICE_BUSY) return ErrorMessage(request.idJson, "the device is busy");
            if (hr == E_AGENT_NOT_ANSWERING)
                return ErrorMessage(request.idJson, "the device service is not answering");
            if (FAILED(hr)) return ErrorMessage(request.idJson, "the control failed");
            const std::string text = Narrow(serial);
            SysFreeString(serial);
            return ResultMessage(request.idJson, text);
        }
        VARIANT_BOOL posted = VARIANT_FALSE;
        if (FAILED(control_->SetNvxUpdateFirmwareCaching(&posted)))
            return ErrorMessage(request.idJson, "the control failed");
        return ResultMessage(request.idJson, posted == VARIANT_TRUE);
    }

private:
    NativeMessageWriter& writer_;
    ComPtr<IPraxoAdapter> control_;
    ComPtr<IConnectionPoint> point_;
    DWORD cookie_ = 0;
};

void Report(const std::string& text) { std::fprintf(stderr, "praxo-web-host: %s\n", text.c_str()); }

}  // namespace

int RunWebHost(int inFd, int outFd) {
    NativeMessageWriter writer(outFd);
    NativeMessageDecoder decoder;
    std::unique_ptr<ControlSession> session;
    uint8_t buffer[4096];
    for (;;) {
        const ssize_t n = ::read(inFd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (!decoder.HasPartial()) return 0;
            Report("the browser closed its end in the middle of a message");
            return 1;
        }
        decoder.Append({buffer, static_cast<size_t>(n)});
        while (auto message = decoder.Next()) {
            std::string error;
            const auto request = ParseHostRequest(*message, error);
            if (!request) {
                writer.Write(ErrorMessage("null", error));
                continue;
            }
            if (request->method == HostRequest::Method::Open) {
                if (session) {
                    writer.Write(ErrorMessage(request->idJson, "already open"));
                    continue;
                }
                const std::string allowed =
                    platform::Registry::ReadString(platform::Hive::CurrentUser, kSettingsKey,
                                                   kAllowedOriginsValue)
                        .value_or("");
                if (!IsOriginAllowed(request->origin, allowed)) {
                    Report("refused the page of origin " + request->origin);
                    writer.Write(
                        ErrorMessage(request->idJson, "this page may not use the device adapter"));
                    return 1;
                }
                auto opened = std::make_unique<ControlSession>(writer);
                if (!opened->Open(error)) {
                    Report(error);
                    writer.Write(
                        ErrorMessage(request->idJson, "the device adapter is not installed"));
                    return 1;
                }
                session = std::move(opened);
                writer.Write(OpenedMessage());
                continue;
            }
            writer.Write(session ? session->Answer(*request)
                                 : ErrorMessage(request->idJson, "not open"));
        }
        if (decoder.TooLong()) {
            Report("refused a message over the size limit");
            writer.Write(ErrorMessage("null", "message too long"));
            return 1;
        }
    }
}

}  // namespace AxPraxo::Host
