// Creating a registered class the way a host does: ProgID -> class id ->
// the library registered for it -> its DllGetClassObject -> the class factory
// -> a new object.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/Com.h"

namespace com {

// The class factory of a registered class; `error` tells why when it fails.
HRESULT GetClassObject(const CLSID& clsid, const IID& iid, void** object, std::string& error);
// A new object of the class, asked for interface `iid`.
HRESULT CreateInstance(const CLSID& clsid, const IID& iid, void** object, std::string& error);
HRESULT CreateInstance(std::string_view progId, const IID& iid, void** object, std::string& error);

}  // namespace com
