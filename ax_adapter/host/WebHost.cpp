/*
 * Serves one page's connection in a single loop: read what has arrived, take one queued request,
 * answer it, then read again, so a cancel takes effect between calls. An Open has to succeed
 * before other calls get results, since it checks the page's origin and creates the control
 * session that answers them. The loop, the input reader and the session share one writer, so
 * answers, errors and device events leave on the same descriptor. A refused origin, a control that
 * fails to open or the end of the input ends the loop with the exit code.
 */
#include "ax_adapter/host/WebHost.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>

#include "ax_adapter/AxPraxoInterfaces.h"
#include "ax_adapter/host/HostMessages.h"
#include "ax_adapter/host/NativeMessaging.h"
#include "ax_adapter/host/WebOrigin.h"
#include "foundation/TextUtils.h"
#include "platform/Event.h"
#include "platform/Registry.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Dispatch.h"
#include "platform/com/Loader.h"

namespace AxPraxo::Host {

using namespace com;

namespace {

// Copies the text, so ownership of the BSTR does not change: Answer frees its serial afterwards,
// while the event sink leaves the argument alone.
std::string Narrow(BSTR text) {
    return ZR480::Utilities::ToNarrow(std::wstring(BstrView(text)),
                                      ZR480::Utilities::kCodePageThreadActive);
}

// The control and the sink that forwards its events, for the life of a session.
class ControlSession {
public:
    explicit ControlSession(NativeMessageWriter& writer) : writer_(writer) {}
    // The sink's callback holds this session's address, so the subscription has to end before the
    // members go.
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
        // The callback captures this, so a session must stay at one address; RunWebHost moves only
        // the unique_ptr that holds it.
        DispatchSink* sink = DispatchSink::Create(
            DIID__IPraxoAdapterEvents, [this](DISPID id, const DISPPARAMS& params) {
                // Count and type are checked before the argument is read; an arrival of another
                // shape is ignored and still returns S_OK.
                if (id == DISPID_OnDeviceArrival && params.cArgs == 1 &&
                    params.rgvarg[0].vt == VT_BSTR) {
                    writer_.Write(ArrivalMessage(Narrow(params.rgvarg[0].bstrVal)));
                } else if (id == DISPID_OnDeviceRemove) {
                    writer_.Write(RemovalMessage());
                }
                return S_OK;
            });
        const HRESULT hr = point_->Advise(sink, &cookie_);
        // Gives up the reference from Create: after a successful Advise the connection point holds
        // its own.
        sink->Release();
        if (FAILED(hr)) error = "the control took no event sink";
        return SUCCEEDED(hr);
    }

    // Blocks while the control works, and no input is read meanwhile. Any method but
    // GetSerialNumber falls through to the firmware call, so Open and Cancel must be handled
    // before this.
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
        // VARIANT_TRUE is -1, so the comparison is what makes this a plain bool.
        return ResultMessage(request.idJson, posted == VARIANT_TRUE);
    }

private:
    NativeMessageWriter& writer_;
    ComPtr<IPraxoAdapter> control_;
    ComPtr<IConnectionPoint> point_;
    DWORD cookie_ = 0;
};

// Uses stderr because stdout carries the framed messages, which stray text would corrupt.
void Report(const std::string& text) { std::fprintf(stderr, "praxo-web-host: %s\n", text.c_str()); }

// The page's messages, read ahead of the call being answered: a call the page
// gave up waiting for (it sends Cancel with the call's id) is dropped before
// it runs, so that later calls do not wait behind answers nobody takes, and a
// browser that closed its end ends the queued calls with it.
class PageInput {
public:
    PageInput(int fd, NativeMessageWriter& writer) : fd_(fd), writer_(writer) {}

    // Takes what has arrived, waiting for it only when no request is queued.
    // False once the input has ended; ExitCode then says how.
    bool Read() {
        // Only the first pass may block, and only with an empty queue; later passes poll with a
        // zero timeout and return once nothing more is ready.
        for (bool wait = queue_.empty();; wait = false) {
            if (!wait && platform::WaitAny({platform::Waitable(fd_, POLLIN)},
                                           platform::Milliseconds(0)) != 0)
                return true;
            uint8_t buffer[4096];
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            // Continuing also clears wait, so after an interrupted read this may return true with
            // nothing queued; RunWebHost then simply reads again.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                exitCode_ = decoder_.HasPartial() ? 1 : 0;
                if (decoder_.HasPartial())
                    Report("the browser closed its end in the middle of a message");
                return false;
            }
            // One read may bring several messages or a piece of one; the decoder keeps the
            // unfinished rest for the next read.
            decoder_.Append({buffer, static_cast<size_t>(n)});
            while (auto message = decoder_.Next()) Take(*message);
            if (decoder_.TooLong()) {
                Report("refused a message over the size limit");
                writer_.Write(ErrorMessage("null", "message too long"));
                exitCode_ = 1;
                return false;
            }
        }
    }

    std::optional<HostRequest> Next() {
        if (queue_.empty()) return std::nullopt;
        HostRequest request = std::move(queue_.front());
        queue_.pop_front();
        return request;
    }

    int ExitCode() const { return exitCode_; }

private:
    void Take(const std::string& message) {
        std::string error;
        auto request = ParseHostRequest(message, error);
        if (!request) {
            // The id is JSON text, so this answers with a null id, as none could be read; the
            // connection goes on.
            writer_.Write(ErrorMessage("null", error));
            return;
        }
        if (request->method != HostRequest::Method::Cancel) {
            queue_.push_back(std::move(*request));
            return;
        }
        // A call already answered or under way is not found: nothing to drop.
        const auto call = std::find_if(queue_.begin(), queue_.end(), [&](const HostRequest& r) {
            // Ids are compared as JSON text, so 1 and "1" are different calls. Only the first
            // match in the queue is dropped.
            return r.method != HostRequest::Method::Open && r.idJson == request->idJson;
        });
        if (call == queue_.end()) return;
        // Written before the erase, which would invalidate call and its id.
        writer_.Write(ErrorMessage(call->idJson, "the page no longer waits for this call"));
        queue_.erase(call);
    }

    int fd_;
    NativeMessageWriter& writer_;
    NativeMessageDecoder decoder_;
    std::deque<HostRequest> queue_;
    int exitCode_ = 0;
};

}  // namespace

int RunWebHost(int inFd, int outFd) {
    // Declared first so that it is destroyed last: input and session both keep a reference to it.
    NativeMessageWriter writer(outFd);
    PageInput input(inFd, writer);
    std::unique_ptr<ControlSession> session;
    for (;;) {
        if (!input.Read()) return input.ExitCode();
        const auto request = input.Next();
        if (!request) continue;
        if (request->method == HostRequest::Method::Open) {
            if (session) {
                writer.Write(ErrorMessage(request->idJson, "already open"));
                continue;
            }
            // Read at each Open that reaches here, so a changed setting applies to the next
            // connection.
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
            // Kept apart until Open succeeds, so a non-null session is one that is connected and
            // can answer.
            auto opened = std::make_unique<ControlSession>(writer);
            std::string error;
            if (!opened->Open(error)) {
                Report(error);
                writer.Write(ErrorMessage(request->idJson, "the device adapter is not installed"));
                return 1;
            }
            session = std::move(opened);
            writer.Write(OpenedMessage());
            continue;
        }
        // A call ahead of Open gets an error but leaves the connection up, unlike a refused
        // origin.
        writer.Write(session ? session->Answer(*request)
                             : ErrorMessage(request->idJson, "not open"));
    }
}

}  // namespace AxPraxo::Host
