// The translation singleton; see Lingbox.h.
#include "lingbox/Lingbox.h"

#include <filesystem>
#include <fstream>

#include "foundation/FileUtils.h"
#include "foundation/TextUtils.h"
#include "update/sqlite/CppSQLite3.h"

namespace Localization {

namespace {

namespace Utilities = ZR480::Utilities;

constexpr const char* kUntranslatedFileName = "untranslated_data.txt";
constexpr const char* kDefaultTable = "Translate";

}  // namespace

CLingbox& CLingbox::Instance() {
    // The deleted destructor rules out a plain static object, so only the pointer is static and
    // the object lives on the heap.
    static CLingbox* const instance = new CLingbox;
    return *instance;
}

const std::wstring* CLingbox::intern(const std::wstring& text) {
    // insert yields the existing element when the text is already there, so equal texts share one
    // address. Rehashing an unordered_set does not move its elements, which keeps earlier pointers
    // valid.
    return &*m_texts.insert(text).first;
}

const wchar_t* CLingbox::TranslateString(const wchar_t* text) {
    if (!text || !*text) return text;
    std::lock_guard lock(m_lock);
    if (!m_translateOn) return text;
    auto entry = m_translations.find(text);
    if (entry == m_translations.end()) {
        // An unknown text is stored as its own translation. The value points into m_texts, not at
        // the map's key, because CleanUp destroys the keys while callers may still hold the
        // pointer.
        const std::wstring* same = intern(text);
        entry = m_translations.emplace(*same, same).first;
    }
    return entry->second->c_str();
}

void CLingbox::SelectLanguage(const LANGUAGE_INFO& language) {
    std::lock_guard lock(m_lock);
    // All three fields are compared, so the same id with another file path loads again. After a
    // failed load the current language is empty, and choosing that language again retries it.
    if (!m_translateOn || language == m_currentLanguage) return;
    // Takes m_lock a second time on this thread, which is why the mutex is recursive.
    CleanUp();
    if (loadLanguage(language)) m_currentLanguage = language;
}

void CLingbox::SetTranslateOn(bool on) {
    std::lock_guard lock(m_lock);
    m_translateOn = on;
}

void CLingbox::GetCurrentLanguage(std::pair<std::string, std::string>& out) const {
    std::lock_guard lock(m_lock);
    out.first = m_currentLanguage.id;
    out.second = m_currentLanguage.name;
}

void CLingbox::FlushUntranslated() {
    std::lock_guard lock(m_lock);
    // With nothing in the table, a file from an earlier flush stays as it is.
    if (m_translations.empty()) return;
    const std::string folder = Utilities::ModuleDirectoryA();
    if (folder.empty()) return;
    const std::filesystem::path path = std::filesystem::path(folder) / kUntranslatedFileName;

    // Removed first, so that whatever stands at the path (a link included) is
    // replaced rather than written through.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return;
    for (const auto& [source, translation] : m_translations) {
        // Compares the texts, not the pointers, so a database row whose destination equals its
        // source is written out as well.
        if (*translation != source) continue;
        const std::string line = Utilities::ToNarrow(source, Utilities::kCodePageCyrillic);
        // A text the code page cannot hold ends the file here.
        if (line.empty()) break;
        file << line << "\r\n";
    }
}

void CLingbox::CleanUp() {
    std::lock_guard lock(m_lock);
    m_translations.clear();
    m_currentLanguage = LANGUAGE_INFO();
}

bool CLingbox::loadLanguage(const LANGUAGE_INFO& language) {
    m_translations.clear();
    if (language.filePath.empty()) return false;
    const std::string path = Utilities::ToUtf8(language.filePath);
    if (path.empty() || !Utilities::FileExistsA(path)) return false;

    try {
        CppSQLite3DB db;
        db.Open(path.c_str());
        // The id comes from a settings file: quoted as an identifier it can only
        // ever name a table, never change the statement.
        const std::string table = language.id.empty() ? kDefaultTable : language.id;
        const std::string sql =
            "SELECT source, destination FROM " + CppSQLite3QuotedIdentifier(table);
        CppSQLite3Query rows = db.ExecQuery(sql.c_str());
        while (!rows.IsEof()) {
            std::wstring source = Utilities::FromUtf8(rows.GetTextField(0));
            std::wstring destination = Utilities::FromUtf8(rows.GetTextField(1));
            // The first row for a source wins. FromUtf8 gives empty text for invalid UTF-8, so
            // such rows are skipped like empty ones, and their source later counts as
            // untranslated.
            if (!source.empty() && !destination.empty() && !m_translations.contains(source)) {
                m_translations.emplace(std::move(source), intern(destination));
            }
            rows.NextRow();
        }
        // SQLite does not fully close a connection that still has an open statement, so the query
        // is finalized first.
        rows.Finalize();
        // The table is already in memory here, so a failure to close does not undo the load.
        try {
            db.Close();
        } catch (const CppSQLite3Exception&) {
        }
        return true;
    } catch (const CppSQLite3Exception&) {
        return false;
    }
}

}  // namespace Localization
