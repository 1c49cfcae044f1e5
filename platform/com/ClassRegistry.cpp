/*
 * Writes, removes and follows the keys under the classes root that tie a ProgID to a class id and
 * a class id to its library. Registration and removal derive the key names from the same
 * ClassRegistration fields, so removal needs the ids, ProgIDs and module file name that
 * registration was given. Lookup takes two steps: ClassIdFromProgId yields the class id, and
 * InprocServerPath turns that id into a path. No state is kept here between calls.
 */
#include "platform/com/ClassRegistry.h"

#include <optional>

#include "platform/Registry.h"

namespace com {

using platform::Hive;
using platform::Registry;

namespace {

constexpr Hive kRoot = Hive::ClassesRoot;

// Registration, removal and lookup all build the class key here, so they agree on its lower-case
// spelling.
std::string ClassKey(const CLSID& clsid) { return "CLSID\\" + GuidText(clsid, true); }

}  // namespace

bool RegisterClassObject(const ClassRegistration& r) {
    const std::string clsid = GuidText(r.clsid, true);
    const std::string appId = GuidText(r.appId);
    const std::string libId = GuidText(r.libId);
    const std::string classKey = ClassKey(r.clsid);
    const std::string moduleName = r.modulePath.filename().string();
    const std::string typeLibKey = "TypeLib\\" + libId + "\\" + r.typeLibraryVersion;

    // `ok` carries the first failure forward: the later steps are short-circuited, so no write
    // follows a failed one.
    bool ok = Registry::WriteString(kRoot, "AppID\\" + appId, "", r.appName) &&
              Registry::WriteString(kRoot, "AppID\\" + moduleName, "AppID", appId);
    for (const std::string& progId : {r.progId, r.versionIndependentProgId}) {
        ok = ok && Registry::WriteString(kRoot, progId, "", r.friendlyName) &&
             Registry::WriteString(kRoot, progId + "\\CLSID", "", clsid);
    }
    // ClassIdFromProgId falls back on this link when the version-independent name has no class id
    // of its own.
    ok = ok && Registry::WriteString(kRoot, r.versionIndependentProgId + "\\CurVer", "", r.progId);
    // The class key is replaced whole, so nothing of an older registration lingers.
    ok = ok && Registry::DeleteKey(kRoot, classKey) &&
         Registry::WriteString(kRoot, classKey, "", r.friendlyName) &&
         Registry::WriteString(kRoot, classKey, "AppID", appId) &&
         Registry::WriteString(kRoot, classKey + "\\ProgID", "", r.progId) &&
         Registry::WriteString(kRoot, classKey + "\\VersionIndependentProgID", "",
                               r.versionIndependentProgId) &&
         Registry::CreateKey(kRoot, classKey + "\\Programmable") &&
         Registry::WriteString(kRoot, classKey + "\\InprocServer32", "", r.modulePath.string()) &&
         Registry::WriteString(kRoot, classKey + "\\InprocServer32", "ThreadingModel",
                               r.threadingModel) &&
         Registry::WriteString(kRoot, classKey + "\\TypeLib", "", libId);
    // The member tables stand in for the type library; its key says where they live.
    ok = ok && Registry::WriteString(kRoot, typeLibKey, "", r.typeLibraryHelp) &&
         Registry::WriteString(kRoot, typeLibKey + "\\0\\linux", "", r.modulePath.string()) &&
         Registry::WriteString(kRoot, typeLibKey + "\\FLAGS", "", "0") &&
         Registry::WriteString(kRoot, typeLibKey + "\\HELPDIR", "",
                               r.modulePath.parent_path().string());
    return ok;
}

bool UnregisterClassObject(const ClassRegistration& r) {
    bool ok = true;
    for (const std::string& key :
         {"AppID\\" + GuidText(r.appId), "AppID\\" + r.modulePath.filename().string(), r.progId,
          r.versionIndependentProgId, ClassKey(r.clsid), "TypeLib\\" + GuidText(r.libId)}) {
        // DeleteKey stands left of the &&, so one failure does not keep the remaining keys from
        // being tried.
        ok = Registry::DeleteKey(kRoot, key) && ok;
    }
    return ok;
}

HRESULT ClassIdFromProgId(std::string_view progId, CLSID& clsid) {
    // A backslash would make the name a path deeper into the hive, so it is refused before a key
    // is built.
    if (progId.empty() || progId.find('\\') != std::string_view::npos) return REGDB_E_CLASSNOTREG;
    const std::string key(progId);
    std::optional<std::string> text = Registry::ReadString(kRoot, key + "\\CLSID", "");
    if (!text) {
        // A version-independent name without its own class id: ask its current version.
        const auto current = Registry::ReadString(kRoot, key + "\\CurVer", "");
        // CurVer is followed one step only, and its value passes the same tests as the argument,
        // since it becomes a key too.
        if (current && !current->empty() && current->find('\\') == std::string::npos)
            text = Registry::ReadString(kRoot, *current + "\\CLSID", "");
    }
    // Text that is no GUID counts as not registered, and ParseGuid then leaves `clsid` unchanged.
    return text && ParseGuid(*text, clsid) ? S_OK : REGDB_E_CLASSNOTREG;
}

std::filesystem::path InprocServerPath(const CLSID& clsid) {
    return Registry::ReadString(kRoot, ClassKey(clsid) + "\\InprocServer32", "").value_or("");
}

}  // namespace com
