/*
 * Gives a host the serial number of an attached device and tells its sinks when a device arrives
 * or goes. A host's call and a port arrival both ask the agent first, and read the port directly
 * when the agent is absent or silent. They take turns under objectLock_, while portLock_ guards
 * what is known about the ports (linkPort_, currentPort_, removalOwed_, unheardArrivals_), which
 * removals change as well. Where both locks are needed, objectLock_ is taken first.
 */
#include "ax_adapter/PraxoAdapter.h"

#include "ax_adapter/ArrivalReads.h"
#include "foundation/DeviceText.h"

namespace AxPraxo {

using namespace com;

namespace {

constexpr DWORD kSupportedSafety =
    INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;

const DispatchMember kMembers[] = {
    {DISPID_GetSerialNumber, L"GetSerialNumber", 0},
    {DISPID_SetNvxUpdateFirmwareCaching, L"SetNvxUpdateFirmwareCaching", 0},
};

std::atomic<long> g_liveObjects{0};

std::mutex g_singletonMutex;
CPraxoAdapter* g_singleton = nullptr;  // not a reference: the object leaves when its users do

}  // namespace

// Hands out the one shared object, making a new one when there is none or the last is already
// being destroyed. `timing` counts only when an object is made; a living one keeps its own.
HRESULT CPraxoAdapter::CreateSingleton(const DirectLinkTiming& timing, const IID& iid,
                                       void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    std::lock_guard lock(g_singletonMutex);
    if (!g_singleton || !g_singleton->TryAddRef()) g_singleton = Create(timing, true);
    const HRESULT hr = g_singleton->QueryInterface(iid, object);
    g_singleton->Release();
    return hr;
}

// Takes a reference only while the count is above zero, since an object at zero is already on its
// way to deletion. A failed exchange reloads `count`, so the loop tests for zero again before the
// next try.
bool CPraxoAdapter::TryAddRef() {
    ULONG count = references_;
    while (count != 0) {
        if (references_.compare_exchange_weak(count, count + 1)) return true;
    }
    return false;
}

CPraxoAdapter* CPraxoAdapter::Create(const DirectLinkTiming& timing, bool watchPorts) {
    return new CPraxoAdapter(timing, watchPorts);
}

CPraxoAdapter::CPraxoAdapter(const DirectLinkTiming& timing, bool watchPorts)
    : timing_(timing),
      events_(*this, DIID__IPraxoAdapterEvents),
      propertyNotify_(*this, IID_IPropertyNotifySink) {
    ++g_liveObjects;
    if (!watchPorts) return;
    // Port changes are fed in as the WM_DEVICECHANGE messages a window would get, which leaves the
    // sorting to OnDeviceChange.
    watcher_ = std::make_unique<platform::PortWatcher>(
        [this](const platform::PortChange& change) {
            const DeviceBroadcast broadcast{DBT_DEVTYP_PORT, change.port};
            long result = 0;
            ProcessWindowMessage(WM_DEVICECHANGE,
                                 change.kind == platform::PortChange::Kind::Arrival
                                     ? DBT_DEVICEARRIVAL
                                     : DBT_DEVICEREMOVECOMPLETE,
                                 &broadcast, result);
        },
        true, timing_.assignRetry);
    if (!watcher_->Start()) watcher_.reset();
}

CPraxoAdapter::~CPraxoAdapter() {
    {
        // A CreateSingleton that met the count at zero may already have stored a newer object, so
        // the pointer is cleared only when it is still this one.
        std::lock_guard lock(g_singletonMutex);
        if (g_singleton == this) g_singleton = nullptr;
    }
    // The watch goes before the members, because its callback uses them.
    watcher_.reset();
    --g_liveObjects;
}

long CPraxoAdapter::LiveObjects() { return g_liveObjects; }

// ---- IUnknown ----

HRESULT CPraxoAdapter::QueryInterface(const IID& iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    // IUnknown always gets the same pointer, as COM compares objects by it. Each cast picks the
    // base whose method table the caller expects.
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IPraxoAdapter) {
        *object = static_cast<IPraxoAdapter*>(this);
    } else if (iid == IID_IObjectSafety) {
        *object = static_cast<IObjectSafety*>(this);
    } else if (iid == IID_IConnectionPointContainer) {
        *object = static_cast<IConnectionPointContainer*>(this);
    } else {
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG CPraxoAdapter::AddRef() { return ++references_; }

ULONG CPraxoAdapter::Release() {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
}

// ---- IDispatch ----

HRESULT CPraxoAdapter::GetTypeInfoCount(UINT* count) {
    if (!count) return E_POINTER;
    *count = 0;  // no type library: names come from the member table
    return S_OK;
}

HRESULT CPraxoAdapter::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
    if (info) *info = nullptr;
    return E_NOTIMPL;
}

HRESULT CPraxoAdapter::GetIDsOfNames(const IID& iid, OLECHAR** names, UINT count, LCID,
                                     DISPID* ids) {
    if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    return IdsOfNames(kMembers, names, count, ids);
}

HRESULT CPraxoAdapter::Invoke(DISPID member, const IID& iid, LCID, WORD flags, DISPPARAMS* params,
                              VARIANT* result, EXCEPINFO* exception, UINT*) {
    if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    const DispatchMember* found = FindMember(kMembers, member);
    if (!found || !(flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET))) {
        return DISP_E_MEMBERNOTFOUND;
    }
    if (params && params->cArgs != found->argumentCount) return DISP_E_BADPARAMCOUNT;
    VARIANT value;
    if (member == DISPID_GetSerialNumber) {
        const HRESULT hr = GetSerialNumber(&value.bstrVal);
        if (FAILED(hr)) {
            if (exception) exception->scode = hr;
            return DISP_E_EXCEPTION;
        }
        value.vt = VT_BSTR;
    } else {
        value.vt = VT_BOOL;
        SetNvxUpdateFirmwareCaching(&value.boolVal);
    }
    if (result) {
        *result = value;
    } else {
        // Nobody takes the value, so its string is freed here.
        VariantClear(&value);
    }
    return S_OK;
}

// ---- IPraxoAdapter ----

HRESULT CPraxoAdapter::GetSerialNumber(BSTR* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = nullptr;
    std::string text;
    bool unheard = false;
    {
        std::lock_guard object(objectLock_);
        PF_DeviceInfo info;
        // Stays so when the agent reports no device; like other failed reads except a busy port,
        // that gives the host an empty string, not an error.
        int result = ERR_COMM_NOT_AVAILABLE;
        std::string port;
        bool agentSilent = false;
        const bool agentPresent = _agent_present();
        if (agentPresent) {
            // While the agent answers it owns the ports: no direct query then.
            const AgentAnswer answer = _ask_agent("", info);
            if (answer == AgentAnswer::Device) result = ERR_RESULT_OK;
            agentSilent = answer == AgentAnswer::NotAnswering;
        }
        if (!agentPresent || agentSilent) result = _read_directly(info, port);
        // A port someone else holds may well have the device behind it.
        if (result == ERR_PORT_BUSY) return agentSilent ? E_AGENT_NOT_ANSWERING : E_DEVICE_BUSY;
        if (result == ERR_RESULT_OK) {
            text = info.SerialText();
            // `port` is empty when the agent gave the record. A direct read may be the first to
            // hear a device whose arrival found the port busy; that arrival is then announced from
            // here.
            if (!port.empty()) unheard = _read_through(port);
        }
    }
    // Outside the lock: a sink may call back into the control.
    if (unheard) Fire_OnDeviceArrival(text);
    *pVal = SysAllocString(ZR480::Utilities::DeviceTextToWide(text));
    return *pVal ? S_OK : E_OUTOFMEMORY;
}

// Asks the port of the last direct arrival alone, with no scan if that fails; without such a port
// it scans them all. A port found by scanning is not kept in linkPort_, so the next call scans
// again.
int CPraxoAdapter::_read_directly(PF_DeviceInfo& out, std::string& port) {
    {
        // Held only for the copy, so that a removal can be noted while the slow query runs.
        std::lock_guard ports(portLock_);
        port = linkPort_;
    }
    if (!port.empty()) return CDeviceLink(port, timing_).GetInfo(out);
    return ScanForDevice(port, out, timing_);
}

// Records that the device at `port` was read, which owes the sinks a removal event even if no
// arrival was fired. True when an arrival at this port is still to be announced; erasing it makes
// that happen once.
bool CPraxoAdapter::_read_through(const std::string& port) {
    std::lock_guard ports(portLock_);
    currentPort_ = port;
    removalOwed_ = true;
    return unheardArrivals_.erase(port) > 0;
}

// S_OK says only that the call was made; whether the window took the message is in `pVal`.
HRESULT CPraxoAdapter::SetNvxUpdateFirmwareCaching(VARIANT_BOOL* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = PostAgentMessage(kAgentWindowClass, WM_FIRMWARE_CACHING, 0, timing_.agentWindow)
                ? VARIANT_TRUE
                : VARIANT_FALSE;
    return S_OK;
}

// ---- IObjectSafety ----

HRESULT CPraxoAdapter::GetInterfaceSafetyOptions(const IID& iid, DWORD* supported, DWORD* enabled) {
    if (!supported || !enabled) return E_POINTER;
    void* probe = nullptr;
    if (FAILED(QueryInterface(iid, &probe))) {
        *supported = *enabled = 0;
        return E_NOINTERFACE;
    }
    static_cast<IUnknown*>(probe)->Release();
    *supported = kSupportedSafety;
    *enabled = safety_;
    return S_OK;
}

HRESULT CPraxoAdapter::SetInterfaceSafetyOptions(const IID& iid, DWORD mask, DWORD enabled) {
    void* probe = nullptr;
    if (FAILED(QueryInterface(iid, &probe))) return E_NOINTERFACE;
    static_cast<IUnknown*>(probe)->Release();
    if (mask & ~kSupportedSafety) return E_FAIL;
    // Only bits in `mask` change: with safety_ 1, mask 2 and enabled 3 the result is (1 & ~2) | (3
    // & 2) = 3. The setting is one for the whole object, whichever `iid` was named.
    safety_ = (safety_ & ~mask) | (enabled & mask);
    return S_OK;
}

// ---- IConnectionPointContainer ----

HRESULT CPraxoAdapter::EnumConnectionPoints(IEnumConnectionPoints** points) {
    if (points) *points = nullptr;
    return E_NOTIMPL;
}

HRESULT CPraxoAdapter::FindConnectionPoint(const IID& iid, IConnectionPoint** point) {
    if (!point) return E_POINTER;
    *point = nullptr;
    ConnectionPoint* found = iid == events_.EventsIid()           ? &events_
                             : iid == propertyNotify_.EventsIid() ? &propertyNotify_
                                                                  : nullptr;
    if (!found) return CONNECT_E_NOCONNECTION;
    found->AddRef();
    *point = found;
    return S_OK;
}

// ---- the window's messages ----

bool CPraxoAdapter::ProcessWindowMessage(uint32_t message, uint32_t wParam,
                                         const DeviceBroadcast* lParam, long& result) {
    if (message != WM_DEVICECHANGE) return false;
    result = OnDeviceChange(wParam, lParam);
    return true;
}

long CPraxoAdapter::OnDeviceChange(uint32_t event, const DeviceBroadcast* header) {
    if (!header || (event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE) ||
        header->deviceType != DBT_DEVTYP_PORT || header->portName.empty()) {
        return 0;
    }
    if (event == DBT_DEVICEARRIVAL) {
        _on_port_arrival(header->portName);
    } else {
        _on_port_removal(header->portName);
    }
    return 0;
}

// Reads the device at a port that has appeared and announces it if the read succeeds. A port with
// no device behind it changes no state and fires nothing.
void CPraxoAdapter::_on_port_arrival(const std::string& portName) {
    PF_DeviceInfo info;
    {
        // Arrivals come on the watch's thread; under the object lock they
        // wait for a call in progress, whose scan may hold this very port (a
        // port opens once at a time), instead of failing beside it.
        std::lock_guard object(objectLock_);
        bool direct = !_agent_present();
        if (!direct) {
            const AgentAnswer answer = _ask_agent(portName, info);
            if (answer == AgentAnswer::NoDevice) return;
            // A silent agent reads nothing: the device is read as with no agent.
            direct = answer == AgentAnswer::NotAnswering;
        }
        if (direct) {
            const int result = ProbeArrival(portName, info, timing_);
            // The port stayed held past the busy wait, so the arrival is remembered; the next
            // GetSerialNumber that reads this port directly announces it.
            if (result == ERR_PORT_BUSY) {
                std::lock_guard ports(portLock_);
                unheardArrivals_.insert(portName);
            }
            if (result != ERR_RESULT_OK) return;
        }
        std::lock_guard ports(portLock_);
        if (direct) linkPort_ = portName;
        currentPort_ = portName;
        removalOwed_ = true;
        unheardArrivals_.erase(portName);
    }
    // Outside the lock: a sink may call back into the control.
    Fire_OnDeviceArrival(info.SerialText());
}

// Fires one removal event, for the port last read. If COM3 and then COM5 were read, losing COM3
// fires nothing and losing COM5 does. It does not take objectLock_, so it need not wait for a call
// in progress.
void CPraxoAdapter::_on_port_removal(const std::string& portName) {
    bool announce;
    {
        std::lock_guard ports(portLock_);
        announce = removalOwed_ && portName == currentPort_;
        if (announce) removalOwed_ = false;
        // Later calls look for a device again, rather than asking a port that
        // is gone while another device may still be attached.
        if (portName == linkPort_) linkPort_.clear();
        // A device that left unheard must not be announced later.
        unheardArrivals_.erase(portName);
    }
    if (announce) Fire_OnDeviceRemove();
}

bool CPraxoAdapter::_agent_present() const { return IsWindowPresent(kAgentWindowClass); }

AgentAnswer CPraxoAdapter::_ask_agent(const std::string& portName, PF_DeviceInfo& out) {
    // One conversation with the agent at a time. By default it may last 5 s for the window and
    // then 15 s for the pipe.
    std::lock_guard pipe(pipeLock_);
    // A stopped agent still takes connections, and its pipe would keep the
    // caller for its whole limit.
    if (!PostAgentMessage(kAgentWindowClass, WM_NULL, 0, timing_.agentWindow))
        return AgentAnswer::NotAnswering;
    return QueryAgent(portName, out, timing_.agentPipe);
}

void CPraxoAdapter::Fire_OnDeviceArrival(const std::string& serialText) {
    VARIANT argument;
    argument.vt = VT_BSTR;
    argument.bstrVal = SysAllocString(ZR480::Utilities::DeviceTextToWide(serialText));
    events_.Fire(DISPID_OnDeviceArrival, {&argument, 1});
    // The string stays the control's own and is freed once Fire has returned.
    VariantClear(&argument);
}

void CPraxoAdapter::Fire_OnDeviceRemove() { events_.Fire(DISPID_OnDeviceRemove, {}); }

}  // namespace AxPraxo
