// The browser control: answers the serial number of the attached device (from
// the agent when it runs and answers, else from the port of the last arrival,
// else by scanning the ports), asks the agent to cache firmware, and raises
// arrival and removal events on every advised sink. It holds no port between
// queries: every page's control, and the agent started later, must be able to
// open it. Port arrivals and removals reach it from its own watch of the port
// namespace, as device-change messages reach a control's window; they may
// come on the watch's thread, so the object guards its state with its own
// locks. An arrival and a method call never run side by side (both hold the
// object lock), and events are raised with no lock held, since a sink may
// call back into the control.
//
// Interfaces a host would use for drawing, persistence or property pages have
// no host here and answer E_NOINTERFACE.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "ax_adapter/AgentLink.h"
#include "ax_adapter/AxPraxoInterfaces.h"
#include "ax_adapter/DeviceLink.h"
#include "ax_adapter/DirectLinkTiming.h"
#include "platform/PortWatcher.h"
#include "platform/com/Dispatch.h"

namespace AxPraxo {

inline constexpr uint32_t WM_DEVICECHANGE = 537;
inline constexpr uint32_t DBT_DEVICEARRIVAL = 0x8000;
inline constexpr uint32_t DBT_DEVICEREMOVECOMPLETE = 0x8004;
inline constexpr uint32_t DBT_DEVTYP_PORT = 3;

// What a device-change message carries: the kind of device and, for a port, its name.
struct DeviceBroadcast {
    uint32_t deviceType = 0;
    std::string portName;
};

class CPraxoAdapter final : public IPraxoAdapter,
                            public com::IObjectSafety,
                            public com::IConnectionPointContainer {
public:
    // A new object with one reference, which the caller owns. With
    // watchPorts it watches the port namespace for arrivals and removals.
    static CPraxoAdapter* Create(const DirectLinkTiming& timing, bool watchPorts);
    // The class factory's creation: the object of the process while one
    // lives (a new one, watching the ports, when none does), asked for `iid`.
    static com::HRESULT CreateSingleton(const DirectLinkTiming& timing, const com::IID& iid,
                                        void** object);

    // IUnknown
    com::HRESULT QueryInterface(const com::IID& iid, void** object) override;
    com::ULONG AddRef() override;
    com::ULONG Release() override;
    // IDispatch, over the member table
    com::HRESULT GetTypeInfoCount(com::UINT* count) override;
    com::HRESULT GetTypeInfo(com::UINT index, com::LCID locale, com::ITypeInfo** info) override;
    com::HRESULT GetIDsOfNames(const com::IID& iid, com::OLECHAR** names, com::UINT count,
                               com::LCID locale, com::DISPID* ids) override;
    com::HRESULT Invoke(com::DISPID member, const com::IID& iid, com::LCID locale, com::WORD flags,
                        com::DISPPARAMS* params, com::VARIANT* result, com::EXCEPINFO* exception,
                        com::UINT* argumentError) override;
    // IPraxoAdapter
    com::HRESULT GetSerialNumber(com::BSTR* pVal) override;
    com::HRESULT SetNvxUpdateFirmwareCaching(com::VARIANT_BOOL* pVal) override;
    // IObjectSafety
    com::HRESULT GetInterfaceSafetyOptions(const com::IID& iid, com::DWORD* supported,
                                           com::DWORD* enabled) override;
    com::HRESULT SetInterfaceSafetyOptions(const com::IID& iid, com::DWORD mask,
                                           com::DWORD enabled) override;
    // IConnectionPointContainer
    com::HRESULT EnumConnectionPoints(com::IEnumConnectionPoints** points) override;
    com::HRESULT FindConnectionPoint(const com::IID& iid, com::IConnectionPoint** point) override;

    // A message to the control's window; true when handled, with its result.
    bool ProcessWindowMessage(uint32_t message, uint32_t wParam, const DeviceBroadcast* lParam,
                              long& result);
    // Acts on port arrivals and removals only.
    long OnDeviceChange(uint32_t event, const DeviceBroadcast* header);

    // Objects alive in the process, for the module's unload question.
    static long LiveObjects();

private:
    CPraxoAdapter(const DirectLinkTiming& timing, bool watchPorts);
    ~CPraxoAdapter();
    // A reference, unless the object is already on its way out.
    bool TryAddRef();

    void _on_port_arrival(const std::string& portName);
    void _on_port_removal(const std::string& portName);
    // Reads the device itself, as with no agent: through the port of the last
    // arrival, else by a scan; `port` is where it answered.
    int _read_directly(PF_DeviceInfo& out, std::string& port);
    // The device was read through `port`: it becomes the current port, whose
    // removal is owed to the sinks. True when its arrival was never heard.
    bool _read_through(const std::string& port);
    // The agent's answer, once its window has shown it is not hung.
    AgentAnswer _ask_agent(const std::string& portName, PF_DeviceInfo& out);
    bool _agent_present() const;
    void Fire_OnDeviceArrival(const std::string& serialText);
    void Fire_OnDeviceRemove();

    DirectLinkTiming timing_;
    std::atomic<com::ULONG> references_{1};
    // Under the port lock: the port of the last device that arrived while
    // the agent was absent, asked (opened for the query only) by later calls
    // until its removal; empty before.
    std::string linkPort_;
    // Under the port lock: the port the last device was read through, by an
    // arrival or a call; its removal is announced once after each such read.
    std::string currentPort_;
    bool removalOwed_ = false;
    // Under the port lock: ports whose arrival could not be read because
    // another program held them all along; announced once a call reads them.
    std::set<std::string> unheardArrivals_;
    std::mutex objectLock_;
    std::mutex portLock_;
    std::mutex pipeLock_;
    std::atomic<com::DWORD> safety_{0};
    com::ConnectionPoint events_;
    com::ConnectionPoint propertyNotify_;
    // Last, so that it stops before anything it calls into goes.
    std::unique_ptr<platform::PortWatcher> watcher_;
};

}  // namespace AxPraxo
