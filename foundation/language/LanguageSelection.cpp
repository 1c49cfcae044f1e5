// Interface language selection; see LanguageSelection.h.
#include "foundation/language/LanguageSelection.h"

#include <tinyxml.h>

#include <mutex>
#include <optional>
#include <vector>

#include "foundation/FileUtils.h"
#include "foundation/RegistryUtils.h"
#include "foundation/TextUtils.h"
#include "foundation/XmlDocument.h"
#include "lingbox/Lingbox.h"

namespace Localization {

namespace {

namespace Utilities = ZR480::Utilities;

constexpr const char* kLanguageFileName = "languages.xml";
constexpr const wchar_t* kAgentKey = L"Software\\Kelm\\ZUV\\AgentZUV";
constexpr const wchar_t* kCurrentLanguageValue = L"CurrentLanguage";
constexpr const char* kSourceLanguageId = "RUS";

// The process-wide language list, loaded successfully at most once.
struct LanguageList {
    // Guards both fields below. It is not recursive, so a thread that holds it must not call
    // LoadLanguageList.
    std::mutex lock;
    std::vector<LANGUAGE_INFO> languages;
    bool loaded = false;
};

LanguageList& List() {
    static LanguageList list;
    return list;
}

}  // namespace

std::optional<std::vector<LANGUAGE_INFO>> ReadLanguageFile(const std::string& folder) {
    const std::string path = folder + "/" + kLanguageFileName;

    TiXmlDocument document;
    if (!Utilities::LoadXmlDocument(document, path, kMaxLanguageFileBytes)) return std::nullopt;
    const TiXmlElement* root = document.RootElement();
    if (!root || root->ValueStr() != "languages") return std::nullopt;

    std::vector<LANGUAGE_INFO> languages;
    for (const TiXmlElement* language = root->FirstChildElement("language"); language;
         language = language->NextSiblingElement("language")) {
        const char* id = language->Attribute("id");
        const char* name = language->Attribute("name");
        // An entry without an id or a name is passed over, so a later complete entry with the same
        // id can still be found.
        if (!id || !name) continue;
        const char* file = language->Attribute("file_path");
        // Without file_path the entry stays in the list with an empty database path.
        const std::wstring databasePath =
            file ? Utilities::FromUtf8(folder + "/" + file) : std::wstring();
        languages.emplace_back(id, name, databasePath.c_str());
    }
    return languages;
}

// Each call reads the file again and replaces the list; only SelectLanguageById looks at the
// loaded flag first. The file is read before the lock is taken, and a failed read leaves the
// earlier list in place.
bool LoadLanguageList() {
    std::string folder;
    if (!Utilities::GetModuleDirectoryA(folder)) return false;
    std::optional<std::vector<LANGUAGE_INFO>> languages = ReadLanguageFile(folder);
    if (!languages) return false;
    LanguageList& list = List();
    std::lock_guard lock(list.lock);
    list.languages = std::move(*languages);
    list.loaded = true;
    return true;
}

void SelectLanguageById(const std::string& id) {
    std::optional<LANGUAGE_INFO> chosen;
    {
        LanguageList& list = List();
        std::unique_lock lock(list.lock);
        if (!list.loaded) {
            // LoadLanguageList takes the same mutex, so holding it here would deadlock. If the
            // load fails, the flag stays false and the next call tries again.
            lock.unlock();
            LoadLanguageList();
            lock.lock();
        }
        for (const LANGUAGE_INFO& language : list.languages) {
            if (language.id == id) {
                // A copy, because the lock is released before the library is called and another
                // thread may then replace the list.
                chosen = language;
                break;
            }
        }
    }
    if (chosen) CLingbox::Instance().SelectLanguage(*chosen);
}

bool ApplyCurrentLanguage() {
    std::wstring value;
    if (!Utilities::RegReadStringW(kAgentKey, kCurrentLanguageValue, value,
                                   Utilities::RootKey::CurrentUser)) {
        return false;
    }
    const std::string id = Utilities::ToNarrow(value, Utilities::kCodePageThreadActive);
    if (!id.empty() && id != kSourceLanguageId) {
        // Translation is switched on before the id is looked up, so it stays on even when the list
        // has no such id. The return value tells only whether the registry value was read.
        CLingbox::Instance().SetTranslateOn(true);
        SelectLanguageById(id);
    }
    return true;
}

}  // namespace Localization
