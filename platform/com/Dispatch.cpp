/*
 * Answers dispatch names from a member table and carries events from a component to its sinks.
 * Advise stores a sink under a cookie, Fire calls the stored sinks one after another, and Unadvise
 * removes one and waits for its calls still running on other threads. These three share the sink
 * map and the list of running deliveries, both guarded by one mutex that is not held during
 * Invoke. On the receiving side, DispatchSink is a reference-counted IDispatch that passes each
 * Invoke to its handler.
 */
#include "platform/com/Dispatch.h"

#include <algorithm>
#include <cwctype>
#include <vector>

namespace com {

namespace {

bool SameNameNoCase(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i])))
            return false;
    }
    return true;
}

}  // namespace

// Only names[0], the member, is looked up; further entries would name parameters, which are not
// resolved. With a count of 2 and a known member, `ids` becomes {its id, -1} and the result is
// still DISP_E_UNKNOWNNAME.
HRESULT IdsOfNames(std::span<const DispatchMember> members, OLECHAR** names, UINT count,
                   DISPID* ids) {
    if (count == 0) return S_OK;
    if (!names || !ids || !names[0]) return E_POINTER;
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    for (const DispatchMember& member : members) {
        if (SameNameNoCase(member.name, names[0])) {
            ids[0] = member.id;
            return count == 1 ? S_OK : DISP_E_UNKNOWNNAME;
        }
    }
    return DISP_E_UNKNOWNNAME;
}

const DispatchMember* FindMember(std::span<const DispatchMember> members, DISPID id) {
    for (const DispatchMember& member : members) {
        if (member.id == id) return &member;
    }
    return nullptr;
}

// ---- connection point ----

ConnectionPoint::~ConnectionPoint() {
    for (auto& [cookie, sink] : sinks_) sink->Release();
}

HRESULT ConnectionPoint::QueryInterface(const IID& iid, void** object) {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IConnectionPoint) {
        *object = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

HRESULT ConnectionPoint::GetConnectionInterface(IID* iid) {
    if (!iid) return E_POINTER;
    *iid = eventsIid_;
    return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** container) {
    if (!container) return E_POINTER;
    *container = &container_;
    container_.AddRef();
    return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
    if (!sink || !cookie) return E_POINTER;
    *cookie = 0;
    void* events = nullptr;
    // QueryInterface hands over a counted reference, which the map keeps until Unadvise or the
    // destructor releases it. A sink that does not know the event interface is accepted through
    // plain IDispatch.
    if (FAILED(sink->QueryInterface(eventsIid_, &events)) &&
        FAILED(sink->QueryInterface(IID_IDispatch, &events))) {
        return CONNECT_E_CANNOTCONNECT;
    }
    std::lock_guard lock(mutex_);
    *cookie = nextCookie_++;
    sinks_.emplace(*cookie, static_cast<IDispatch*>(events));
    return S_OK;
}

HRESULT ConnectionPoint::Unadvise(DWORD cookie) {
    IDispatch* sink = nullptr;
    {
        std::unique_lock lock(mutex_);
        const auto found = sinks_.find(cookie);
        if (found == sinks_.end()) return CONNECT_E_NOCONNECTION;
        sink = found->second;
        // Erased before the wait, which gives up the lock, so that Fire can start no new delivery
        // for this cookie meanwhile.
        sinks_.erase(found);
        // A sink that unadvises from its own handler is not waited for.
        const auto me = std::this_thread::get_id();
        delivered_.wait(lock, [&] {
            return std::none_of(deliveries_.begin(), deliveries_.end(), [&](const Delivery& d) {
                return d.cookie == cookie && d.thread != me;
            });
        });
    }
    // Released outside the lock, since the last Release may run the sink's own cleanup, which
    // could call back into this object.
    sink->Release();
    return S_OK;
}

HRESULT ConnectionPoint::EnumConnections(IEnumConnections** connections) {
    if (connections) *connections = nullptr;
    return E_NOTIMPL;
}

void ConnectionPoint::Fire(DISPID member, std::span<VARIANT> arguments) {
    // With a copy of the cookies, handlers may change the map during the loop; a sink advised
    // meanwhile is not called for this event.
    std::vector<DWORD> cookies;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [cookie, sink] : sinks_) cookies.push_back(cookie);
    }
    const auto me = std::this_thread::get_id();
    for (const DWORD cookie : cookies) {
        // Sinks are called outside the lock, so that one may advise or
        // unadvise from its handler; one unadvised meanwhile is skipped.
        IDispatch* sink = nullptr;
        {
            std::lock_guard lock(mutex_);
            const auto found = sinks_.find(cookie);
            if (found == sinks_.end()) continue;
            sink = found->second;
            // This reference keeps the sink alive through Invoke, even if its handler unadvises it
            // and the map's reference goes.
            sink->AddRef();
            deliveries_.push_back({cookie, me});
        }
        DISPPARAMS params;
        params.rgvarg = arguments.data();
        params.cArgs = static_cast<UINT>(arguments.size());
        VARIANT result;
        sink->Invoke(member, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result,
                     nullptr, nullptr);
        VariantClear(&result);
        // Dropped before the delivery is struck off, so an Unadvise waiting on another thread
        // returns only once this reference is gone.
        sink->Release();
        {
            std::lock_guard lock(mutex_);
            // A handler that fires again on the same thread can leave two equal entries; each
            // finished call erases just one.
            deliveries_.erase(std::find_if(
                deliveries_.begin(), deliveries_.end(),
                [&](const Delivery& d) { return d.cookie == cookie && d.thread == me; }));
        }
        delivered_.notify_all();
    }
}

// ---- sink ----

DispatchSink* DispatchSink::Create(const IID& eventsIid, Handler handler) {
    return new DispatchSink(eventsIid, std::move(handler));
}

HRESULT DispatchSink::QueryInterface(const IID& iid, void** object) {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == eventsIid_) {
        *object = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG DispatchSink::AddRef() { return ++references_; }

ULONG DispatchSink::Release() {
    // The count is copied out because `references_` must not be read after the delete.
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
}

HRESULT DispatchSink::GetTypeInfoCount(UINT* count) {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
}

HRESULT DispatchSink::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
    if (info) *info = nullptr;
    return E_NOTIMPL;
}

HRESULT DispatchSink::GetIDsOfNames(const IID&, OLECHAR**, UINT, LCID, DISPID*) {
    return E_NOTIMPL;
}

HRESULT DispatchSink::Invoke(DISPID member, const IID&, LCID, WORD, DISPPARAMS* params, VARIANT*,
                             EXCEPINFO*, UINT*) {
    static DISPPARAMS none;
    // A call without parameters reaches the handler as an empty argument list, so it need not test
    // for null.
    return handler_(member, params ? *params : none);
}

}  // namespace com
