// The pieces objects and containers build their dispatch interfaces from: a
// member table in place of a type library, a connection point that calls
// every advised sink, and a sink that hands the calls it gets to a function.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/com/Com.h"

namespace com {

struct DispatchMember {
    DISPID id;
    std::wstring_view name;
    UINT argumentCount;
};

// Names to ids as GetIDsOfNames answers them: matched without regard to case;
// only the first name is a member, any further names (of arguments) are unknown.
HRESULT IdsOfNames(std::span<const DispatchMember> members, OLECHAR** names, UINT count,
                   DISPID* ids);
const DispatchMember* FindMember(std::span<const DispatchMember> members, DISPID id);

// A connection point of an object that raises events through a dispatch
// interface. It lives inside its object and counts references on it.
class ConnectionPoint final : public IConnectionPoint {
public:
    ConnectionPoint(IConnectionPointContainer& container, const IID& eventsIid)
        : container_(container), eventsIid_(eventsIid) {}
    ~ConnectionPoint();
    ConnectionPoint(const ConnectionPoint&) = delete;
    ConnectionPoint& operator=(const ConnectionPoint&) = delete;

    HRESULT QueryInterface(const IID& iid, void** object) override;
    ULONG AddRef() override { return container_.AddRef(); }
    ULONG Release() override { return container_.Release(); }
    HRESULT GetConnectionInterface(IID* iid) override;
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override;
    // A sink must answer the events' interface or IDispatch.
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
    // Once it returns the sink is called no more: a call under way on another
    // thread is waited for, so its container may go away right after.
    HRESULT Unadvise(DWORD cookie) override;
    // Not provided: containers keep their own cookies.
    HRESULT EnumConnections(IEnumConnections** connections) override;

    const IID& EventsIid() const { return eventsIid_; }
    // Calls `member` on every advised sink with DISPATCH_METHOD; a sink's
    // failure does not keep the others from being called. The arguments are
    // in the reverse order, as DISPPARAMS holds them.
    void Fire(DISPID member, std::span<VARIANT> arguments);

private:
    IConnectionPointContainer& container_;
    IID eventsIid_;
    std::mutex mutex_;
    DWORD nextCookie_ = 1;
    std::map<DWORD, IDispatch*> sinks_;  // each holds a reference
    struct Delivery {
        DWORD cookie;
        std::thread::id thread;
    };
    std::vector<Delivery> deliveries_;  // calls to sinks under way
    std::condition_variable delivered_;
};

// A sink for events, as a container makes one: every Invoke goes to `handler`.
class DispatchSink final : public IDispatch {
public:
    using Handler = std::function<HRESULT(DISPID member, const DISPPARAMS& params)>;

    // A new sink with one reference, which the caller owns.
    static DispatchSink* Create(const IID& eventsIid, Handler handler);

    HRESULT QueryInterface(const IID& iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT GetTypeInfoCount(UINT* count) override;
    HRESULT GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) override;
    HRESULT GetIDsOfNames(const IID& iid, OLECHAR** names, UINT count, LCID locale,
                          DISPID* ids) override;
    HRESULT Invoke(DISPID member, const IID& iid, LCID locale, WORD flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* exception, UINT* argumentError) override;

private:
    DispatchSink(const IID& eventsIid, Handler handler)
        : eventsIid_(eventsIid), handler_(std::move(handler)) {}
    ~DispatchSink() = default;

    IID eventsIid_;
    Handler handler_;
    std::atomic<ULONG> references_{1};
};

}  // namespace com
