// A small container for the control, as a page's host would be: it creates
// the control by its ProgID through the loader (or hosts one it is given),
// calls it through its dispatch interface by member name, and listens to its
// events with a sink of its own.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ax_adapter/AxPraxoInterfaces.h"
#include "platform/com/ComPtr.h"

class TestContainer {
public:
    // Creates the control and advises the sink; ADD_FAILURE when it cannot.
    TestContainer();
    // Hosts a control made otherwise (a reference of its own) and advises the sink.
    explicit TestContainer(AxPraxo::IPraxoAdapter* control);
    ~TestContainer();

    com::ComPtr<AxPraxo::IPraxoAdapter>& Control() { return control_; }
    // Calls a member by name through IDispatch and returns its result.
    com::VARIANT Call(const wchar_t* name);
    std::string GetSerialNumber();

    // The events heard so far ("+SERIAL" for an arrival, "-" for a removal),
    // once there are at least n of them or the generous wait is over.
    std::vector<std::string> WaitForEvents(size_t n);
    std::vector<std::string> Events();

private:
    void AdviseSink();

    com::ComPtr<AxPraxo::IPraxoAdapter> control_;
    com::ComPtr<com::IConnectionPoint> point_;
    com::DWORD cookie_ = 0;
    std::mutex mutex_;
    std::condition_variable heard_;
    std::vector<std::string> events_;
};
