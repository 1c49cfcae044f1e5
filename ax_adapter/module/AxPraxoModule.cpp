// The control's library: its module object, the singleton class factory and
// the four exports every in-process server has.
#include "ax_adapter/AxPraxoInterfaces.h"
#include "ax_adapter/PraxoAdapter.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/Module.h"

using namespace com;
using namespace AxPraxo;

// C linkage keeps the names unmangled, so that a loader finds them by plain text as the tests do
// with DllRegisterServer; default visibility exports them even when the build hides other symbols.
#define AX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// A member of the module object and never deleted, so a count of zero frees nothing. References
// and server locks share one counter, and Busy reports whether either is outstanding.
class CPraxoAdapterFactory final : public IClassFactory {
public:
    HRESULT QueryInterface(const IID& iid, void** object) override {
        if (!object) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IClassFactory) {
            *object = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // The factory lives as long as the library; its references only keep the library busy.
    ULONG AddRef() override { return static_cast<ULONG>(++locks_); }
    ULONG Release() override { return static_cast<ULONG>(--locks_); }
    HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        // The result is already null here, so a refused caller is not left with a stale pointer.
        if (outer) return CLASS_E_NOAGGREGATION;
        return CPraxoAdapter::CreateSingleton(DirectLinkTiming::FromEnvironment(), iid, object);
    }
    HRESULT LockServer(int lock) override {
        locks_ += lock ? 1 : -1;
        return S_OK;
    }

    bool Busy() const { return locks_ > 0; }

private:
    std::atomic<long> locks_{0};
};

// The library's module object: its class factory, its registration and
// whether it may be unloaded.
class CAx_praxoModule {
public:
    // Hands out no reference of its own; the QueryInterface call in DllGetClassObject takes the
    // one the caller must release.
    IClassFactory& Factory() { return factory_; }
    bool CanUnload() const { return !factory_.Busy() && CPraxoAdapter::LiveObjects() == 0; }
    // The path is looked up from the address of a function in this library, so the file registered
    // is the one actually loaded.
    static ClassRegistration Registration() {
        return {CLSID_PraxoAdapter,
                kFriendlyName,
                kProgId,
                kVersionIndependentProgId,
                "apartment",
                APPID_Ax_praxo,
                "Ax_praxo",
                LIBID_Ax_praxo,
                "Ax_praxo 1.0 Type Library",
                "1.0",
                ModulePathOf(reinterpret_cast<const void*>(&CAx_praxoModule::Registration))};
    }

private:
    CPraxoAdapterFactory factory_;
};

CAx_praxoModule _AtlModule;

}  // namespace

AX_EXPORT HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (clsid != CLSID_PraxoAdapter) return CLASS_E_CLASSNOTAVAILABLE;
    return _AtlModule.Factory().QueryInterface(iid, object);
}

// S_FALSE is a success code too, so a caller has to compare with S_OK before it unloads.
AX_EXPORT HRESULT DllCanUnloadNow() { return _AtlModule.CanUnload() ? S_OK : S_FALSE; }

AX_EXPORT HRESULT DllRegisterServer() {
    return RegisterClassObject(CAx_praxoModule::Registration()) ? S_OK : SELFREG_E_CLASS;
}

AX_EXPORT HRESULT DllUnregisterServer() {
    // Built from the same Registration as the registering export, so both work on the same
    // entries.
    return UnregisterClassObject(CAx_praxoModule::Registration()) ? S_OK : SELFREG_E_CLASS;
}
