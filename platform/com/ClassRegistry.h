// Registration of in-process classes in the settings store's classes hive,
// laid out as hosts look them up: the ProgIDs name the class id, the class id
// names the library (InprocServer32), and the loader follows that road.
#pragma once

#include <filesystem>
#include <string>

#include "platform/com/Com.h"

namespace com {

struct ClassRegistration {
    CLSID clsid;
    std::string friendlyName;
    std::string progId;                    // "Library.Class.1"
    std::string versionIndependentProgId;  // "Library.Class"
    std::string threadingModel;
    GUID appId;
    std::string appName;  // default value of the AppID key
    GUID libId;
    std::string typeLibraryHelp;  // "Library 1.0 Type Library"
    std::string typeLibraryVersion = "1.0";
    std::filesystem::path modulePath;  // the library's full path
};

// Writes every key of the class (its class id key replaced whole). False when
// the store cannot be written; what was written stays.
bool RegisterClassObject(const ClassRegistration& registration);
// Removes the keys registration made, never the shared parents (CLSID, AppID,
// TypeLib). True when nothing of the class is left.
bool UnregisterClassObject(const ClassRegistration& registration);

// Follows a ProgID (or a version-independent one, through its current
// version) to its class id; REGDB_E_CLASSNOTREG when it is not registered.
HRESULT ClassIdFromProgId(std::string_view progId, CLSID& clsid);
// The registered library of a class; empty when there is none.
std::filesystem::path InprocServerPath(const CLSID& clsid);

}  // namespace com
