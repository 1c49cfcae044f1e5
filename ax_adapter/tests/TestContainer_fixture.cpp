/*
 * Drives an automation control as a late-bound host would: methods are called by name through
 * IDispatch, and events reach a sink attached to the control's connection point. The sink turns
 * each event into a short string and appends it to a list guarded by a mutex, which a test reads
 * at once or after waiting for a count. Setup problems are recorded as test failures.
 */
#include <gtest/gtest.h>

#include "ax_adapter/tests/TestContainer.h"
#include "foundation/TextUtils.h"
#include "platform/com/Dispatch.h"
#include "platform/com/Loader.h"

using namespace com;
using namespace std::chrono_literals;

TestContainer::TestContainer() {
    std::string error;
    const HRESULT hr = CreateInstance(AxPraxo::kVersionIndependentProgId,
                                      AxPraxo::IID_IPraxoAdapter, control_.PutVoid(), error);
    // Returning here skips AdviseSink(), which calls through control_.
    if (FAILED(hr)) {
        ADD_FAILURE() << "no control: " << error;
        return;
    }
    AdviseSink();
}

TestContainer::TestContainer(AxPraxo::IPraxoAdapter* control) : control_(control) {
    AdviseSink();
}

void TestContainer::AdviseSink() {
    auto container = control_.As<IConnectionPointContainer>(IID_IConnectionPointContainer);
    if (!container ||
        FAILED(container->FindConnectionPoint(AxPraxo::DIID__IPraxoAdapterEvents, point_.Put()))) {
        ADD_FAILURE() << "the control has no event connection point";
        return;
    }
    DispatchSink* sink = DispatchSink::Create(
        AxPraxo::DIID__IPraxoAdapterEvents, [this](DISPID id, const DISPPARAMS& params) {
            std::string event;
            // An arrival becomes "+" and its text, a removal "-". An event with another id, or
            // with unexpected arguments, becomes "?" and its id, so it still shows up in the list.
            if (id == AxPraxo::DISPID_OnDeviceArrival && params.cArgs == 1 &&
                params.rgvarg[0].vt == VT_BSTR) {
                event = "+" +
                        ZR480::Utilities::ToNarrow(std::wstring(BstrView(params.rgvarg[0].bstrVal)),
                                                   ZR480::Utilities::kCodePageThreadActive);
            } else if (id == AxPraxo::DISPID_OnDeviceRemove && params.cArgs == 0) {
                event = "-";
            } else {
                event = "?" + std::to_string(id);
            }
            // Shares the mutex with WaitForEvents(), so a waiter cannot miss an event between
            // checking the count and going to sleep.
            std::lock_guard lock(mutex_);
            events_.push_back(event);
            heard_.notify_all();
            return S_OK;
        });
    EXPECT_EQ(point_->Advise(sink, &cookie_), S_OK);
    // By COM rules a successful Advise() holds its own reference, so the creating one is dropped
    // here.
    sink->Release();
}

TestContainer::~TestContainer() {
    // The sink's handler captures this, so it is disconnected before the members it uses are
    // destroyed.
    if (point_) point_->Unadvise(cookie_);
}

VARIANT TestContainer::Call(const wchar_t* name) {
    VARIANT result;
    // GetIDsOfNames() takes non-const strings, hence the writable copy.
    std::wstring text(name);
    OLECHAR* names[] = {text.data()};
    DISPID id = 0;
    if (!control_ ||
        FAILED(control_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id))) {
        ADD_FAILURE() << "no member of that name";
        return result;
    }
    DISPPARAMS none;
    EXPECT_EQ(control_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, &result,
                               nullptr, nullptr),
              S_OK);
    return result;
}

std::string TestContainer::GetSerialNumber() {
    VARIANT result = Call(L"GetSerialNumber");
    EXPECT_EQ(result.vt, VT_BSTR);
    const std::string text =
        result.vt == VT_BSTR ? ZR480::Utilities::ToNarrow(std::wstring(BstrView(result.bstrVal)),
                                                          ZR480::Utilities::kCodePageThreadActive)
                             : std::string();
    // Frees the BSTR; text already holds its own copy.
    VariantClear(&result);
    return text;
}

std::vector<std::string> TestContainer::WaitForEvents(size_t n) {
    std::unique_lock lock(mutex_);
    // Running out of time is not reported: the caller may get fewer than n events, and also more,
    // as the whole list is returned.
    heard_.wait_for(lock, 20s, [&] { return events_.size() >= n; });
    return events_;
}

std::vector<std::string> TestContainer::Events() {
    std::lock_guard lock(mutex_);
    return events_;
}
