// Build-time generator of the shipped language files. Reads one plain-text table
// per language (source text, a tab, translation; one pair a line) and writes
// beside the executables a language database per language plus "languages.xml"
// that lists them.
//
//   lingbox_make_db OUT_DIR (ID NAME TABLE)...
//
// Table lines: empty lines and lines starting with "#" are skipped; "\t", "\n",
// "\r" and "\\" stand for a tab, a line feed, a carriage return and a backslash.
// Any fault in a table (a missing or extra tab, an empty side, an unknown escape,
// invalid UTF-8, a NUL, a source text given twice) fails the build with its line.
// A failed run leaves the output folder as it was.
#include <tinyxml.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/TextUtils.h"
#include "update/sqlite/CppSQLite3.h"

namespace fs = std::filesystem;

namespace {

struct Language {
    std::string id;
    std::string name;
    fs::path table;
};

struct Row {
    std::string source;
    std::string destination;
};

class TableError : public std::runtime_error {
public:
    TableError(const fs::path& file, int line, const std::string& what)
        : std::runtime_error(file.string() + ":" + std::to_string(line) + ": " + what) {}
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string Unescape(const std::string& field, const fs::path& file, int line) {
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            text += field[i];
            continue;
        }
        if (++i == field.size()) throw TableError(file, line, "a backslash ends the field");
        switch (field[i]) {
            case 't':
                text += '\t';
                break;
            case 'n':
                text += '\n';
                break;
            case 'r':
                text += '\r';
                break;
            case '\\':
                text += '\\';
                break;
            default:
                throw TableError(file, line, std::string("unknown escape \\") + field[i]);
        }
    }
    return text;
}

std::vector<Row> ReadTable(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error(file.string() + ": cannot be read");
    std::vector<Row> rows;
    std::map<std::string, int> firstLine;
    std::string text;
    for (int line = 1; std::getline(in, text); ++line) {
        // Editors may start a UTF-8 file with a byte-order mark; it is no part of the first text.
        if (line == 1 && text.starts_with(kByteOrderMark)) text.erase(0, kByteOrderMark.size());
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.empty() || text.front() == '#') continue;
        const std::size_t tab = text.find('\t');
        if (tab == std::string::npos) throw TableError(file, line, "no tab between the texts");
        if (text.find('\t', tab + 1) != std::string::npos) {
            throw TableError(file, line, "more than one tab");
        }
        Row row{Unescape(text.substr(0, tab), file, line),
                Unescape(text.substr(tab + 1), file, line)};
        if (row.source.empty() || row.destination.empty()) {
            throw TableError(file, line, "an empty text");
        }
        for (const std::string* side : {&row.source, &row.destination}) {
            if (ZR480::Utilities::FromUtf8(*side).empty()) {
                throw TableError(file, line, "not valid UTF-8");
            }
            // The programs read a text only up to its first NUL.
            if (side->find('\0') != std::string::npos) {
                throw TableError(file, line, "a NUL character in a text");
            }
        }
        const auto [earlier, added] = firstLine.emplace(row.source, line);
        if (!added) {
            throw TableError(
                file, line, "source text already given on line " + std::to_string(earlier->second));
        }
        rows.push_back(std::move(row));
    }
    // A read that failed (a folder in the table's place) is no empty table.
    if (in.bad()) throw std::runtime_error(file.string() + ": cannot be read");
    return rows;
}

std::string DatabaseFileName(const std::string& id) {
    std::string name = "lingbox_";
    for (char c : id) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name + ".db";
}

// The files of one run are written aside and take their places only once all
// of them are whole, so a fault leaves neither a half-made set nor temporary files.
class StagedFiles {
public:
    StagedFiles() = default;
    StagedFiles(const StagedFiles&) = delete;
    StagedFiles& operator=(const StagedFiles&) = delete;
    ~StagedFiles() {
        std::error_code ignored;
        for (const Staged& file : files_) fs::remove(file.temporary, ignored);
    }

    // Where `target` is written for now. What a killed run left there is replaced.
    fs::path Stage(const fs::path& target) {
        const fs::path temporary = target.string() + ".tmp";
        fs::remove(temporary);
        files_.push_back({temporary, target});
        return temporary;
    }
    void Commit() {
        for (const Staged& file : files_) fs::rename(file.temporary, file.target);
        files_.clear();
    }

private:
    struct Staged {
        fs::path temporary;
        fs::path target;
    };
    std::vector<Staged> files_;
};

void WriteDatabase(const fs::path& path, const std::string& id, const std::vector<Row>& rows) {
    CppSQLite3DB db;
    db.Open(path.string().c_str());
    // Quoted as the library quotes it when reading: an id that is an SQL word
    // ("order") or starts with a digit names its table like any other.
    const std::string table = CppSQLite3QuotedIdentifier(id);
    db.ExecDML(
        ("CREATE TABLE " + table + " (source TEXT PRIMARY KEY NOT NULL, destination TEXT NOT NULL)")
            .c_str());
    db.ExecDML("BEGIN");
    const std::string insert = "INSERT INTO " + table + " (source, destination) VALUES (?, ?)";
    for (const Row& row : rows) db.ExecDML(insert.c_str(), {row.source, row.destination});
    db.ExecDML("COMMIT");
    db.Close();
}

void WriteLanguageList(const fs::path& path, const std::vector<Language>& languages) {
    TiXmlDocument document;
    document.LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", ""));
    auto* root = new TiXmlElement("languages");
    document.LinkEndChild(root);
    for (const Language& language : languages) {
        auto* element = new TiXmlElement("language");
        element->SetAttribute("id", language.id);
        element->SetAttribute("name", language.name);
        element->SetAttribute("file_path", DatabaseFileName(language.id));
        root->LinkEndChild(element);
    }
    if (!document.SaveFile(path.string())) {
        throw std::runtime_error(path.string() + ": cannot be written");
    }
}

bool IsPlainWord(const std::string& id) {
    if (id.empty()) return false;
    for (char c : id) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || (argc - 2) % 3 != 0) {
        std::fprintf(stderr, "usage: lingbox_make_db OUT_DIR (ID NAME TABLE)...\n");
        return 2;
    }
    try {
        const fs::path outDir = argv[1];
        std::vector<Language> languages;
        for (int i = 2; i < argc; i += 3) {
            Language language{argv[i], argv[i + 1], argv[i + 2]};
            if (!IsPlainWord(language.id)) {
                throw std::runtime_error("language id '" + language.id +
                                         "' is not a word of letters, digits and _");
            }
            // The language list must stay valid UTF-8, or no language in it can be read.
            if (!language.name.empty() && ZR480::Utilities::FromUtf8(language.name).empty()) {
                throw std::runtime_error("the name of language '" + language.id +
                                         "' is not valid UTF-8");
            }
            // Ids that differ in the case of their letters alone would share one
            // database file, and SQLite finds tables without regard to that case.
            for (const Language& earlier : languages) {
                if (earlier.id == language.id) {
                    throw std::runtime_error("language id '" + language.id + "' given twice");
                }
                if (ZR480::Utilities::EqualsAsciiNoCase(earlier.id, language.id)) {
                    throw std::runtime_error("language ids '" + earlier.id + "' and '" +
                                             language.id + "' would share the file " +
                                             DatabaseFileName(language.id));
                }
            }
            languages.push_back(std::move(language));
        }
        // Every table is read before anything is written, so a fault leaves no files.
        std::vector<std::vector<Row>> tables;
        for (const Language& language : languages) tables.push_back(ReadTable(language.table));
        fs::create_directories(outDir);
        StagedFiles output;
        for (std::size_t i = 0; i < languages.size(); ++i) {
            WriteDatabase(output.Stage(outDir / DatabaseFileName(languages[i].id)), languages[i].id,
                          tables[i]);
        }
        WriteLanguageList(output.Stage(outDir / "languages.xml"), languages);
        output.Commit();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lingbox_make_db: %s\n", e.what());
        return 1;
    }
    return 0;
}
