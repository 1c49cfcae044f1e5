/*
 * Each function checks the out pointer and nulls it first, then returns at the first step that
 * fails, so a lookup or load failure leaves null there. The ProgID overload hands over to the
 * class id one, which asks GetClassObject for the factory. Except for a null out pointer, which
 * gets E_POINTER alone, a failure here comes with text in `error`.
 */
#include "platform/com/Loader.h"

#include "platform/com/ClassRegistry.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Module.h"

namespace com {

HRESULT GetClassObject(const CLSID& clsid, const IID& iid, void** object, std::string& error) {
    if (!object) return E_POINTER;
    *object = nullptr;
    const std::filesystem::path path = InprocServerPath(clsid);
    if (path.empty()) {
        error = "class " + GuidText(clsid) + " has no registered library";
        return REGDB_E_CLASSNOTREG;
    }
    void* module = LoadModule(path, error);
    // LoadModule has already filled in `error`, for a relative path as well as for a failed load.
    if (!module) return CO_E_DLLNOTFOUND;
    auto entry = reinterpret_cast<DllGetClassObjectFn>(ModuleSymbol(module, "DllGetClassObject"));
    if (!entry) {
        error = path.string() + " exports no DllGetClassObject";
        return CO_E_ERRORINDLL;
    }
    const HRESULT hr = entry(clsid, iid, object);
    if (FAILED(hr)) error = path.string() + " has no class object for " + GuidText(clsid);
    return hr;
}

HRESULT CreateInstance(const CLSID& clsid, const IID& iid, void** object, std::string& error) {
    if (!object) return E_POINTER;
    *object = nullptr;
    ComPtr<IClassFactory> factory;
    HRESULT hr = GetClassObject(clsid, IID_IClassFactory, factory.PutVoid(), error);
    if (FAILED(hr)) return hr;
    // The null outer object means the new object is not aggregated.
    hr = factory->CreateInstance(nullptr, iid, object);
    if (FAILED(hr)) error = "the class factory of " + GuidText(clsid) + " made no object";
    return hr;
}

HRESULT CreateInstance(std::string_view progId, const IID& iid, void** object, std::string& error) {
    if (!object) return E_POINTER;
    *object = nullptr;
    CLSID clsid;
    const HRESULT hr = ClassIdFromProgId(progId, clsid);
    if (FAILED(hr)) {
        error = std::string(progId) + " is not registered";
        return hr;
    }
    return CreateInstance(clsid, iid, object, error);
}

}  // namespace com
