// Lingbox: the process-wide translator of the user-visible texts. The texts are
// written in Russian; once a language is selected, TranslateString returns its
// text from that language's table in an SQLite database, or the text itself
// when there is none, and remembers such texts for FlushUntranslated.
//
// This is the public header of the shared library: the members marked
// LINGBOX_API are its whole exported interface.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

#include "lingbox/Utf16Less.h"

#define LINGBOX_API __attribute__((visibility("default")))

namespace Localization {

// One language: its id (also its table in the database; "RUS" is the untranslated
// source language), display name and the full path of its database file.
struct LANGUAGE_INFO {
    std::string id;
    std::string name;
    std::wstring filePath;

    LANGUAGE_INFO() = default;
    // A null pointer gives an empty field.
    LANGUAGE_INFO(const char* id_, const char* name_, const wchar_t* filePath_)
        : id(id_ ? id_ : ""), name(name_ ? name_ : ""), filePath(filePath_ ? filePath_ : L"") {}

    bool operator==(const LANGUAGE_INFO&) const = default;
};

class CLingbox {
public:
    // Created on first use (safely from several threads at once) and kept for the
    // life of the process, so that threads still running at exit can go on translating.
    LINGBOX_API static CLingbox& Instance();

    // Returns text itself while translation is off or when text is null or empty.
    // Otherwise returns the translation, or an equal text when there is none (which
    // is then remembered as untranslated). The returned text stays valid for the life
    // of the process, whatever later calls do, and stays owned by the library.
    LINGBOX_API const wchar_t* TranslateString(const wchar_t* text);

    // Loads the language's table unless translation is off or it is already the
    // current language. A language that cannot be loaded leaves none selected.
    LINGBOX_API void SelectLanguage(const LANGUAGE_INFO& language);
    LINGBOX_API void SetTranslateOn(bool on);
    // out = {id, name} of the current language, both empty when none.
    LINGBOX_API void GetCurrentLanguage(std::pair<std::string, std::string>& out) const;
    // Writes every untranslated text to "untranslated_data.txt" in the program's
    // folder, one a line in Windows-1251 with CR LF, in table order.
    LINGBOX_API void FlushUntranslated();
    // Forgets the table and the current language.
    LINGBOX_API void CleanUp();

private:
    CLingbox() = default;
    ~CLingbox() = delete;

    bool loadLanguage(const LANGUAGE_INFO& language);
    const std::wstring* intern(const std::wstring& text);

    // Source text -> its translation; an entry that points at a text equal to
    // its source is an untranslated text.
    std::map<std::wstring, const std::wstring*, Utf16Less> m_translations;
    bool m_translateOn = false;
    LANGUAGE_INFO m_currentLanguage;
    mutable std::recursive_mutex m_lock;
    // Every text ever handed out. Never shrinks: a pointer that TranslateString
    // returned must outlive CleanUp and SelectLanguage on other threads.
    std::unordered_set<std::wstring> m_texts;
};

}  // namespace Localization
