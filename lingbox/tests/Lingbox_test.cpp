// The translation library through its exported interface, against real SQLite
// files in a fresh folder per test; the untranslated-texts file through a probe
// program run from its own folder.
#include "lingbox/Lingbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cwchar>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "foundation/TextUtils.h"
#include "lingbox/tests/ProbeRunner.h"
#include "update/sqlite/CppSQLite3.h"

using Localization::CLingbox;
using Localization::LANGUAGE_INFO;
using namespace lingbox_test;

namespace {

// Drives the library against SQLite files whose rows, NULLs and duplicates the tests choose
// themselves. LingboxTest works on the one CLingbox object of the process, so its language and its
// on/off switch outlive a test and are reset before and after. UntranslatedFileTest runs a probe
// in a child process instead, which starts with fresh state and has its own folder to write into.
// The remaining tests check concurrent first use of the object and the text order of Utf16Less on
// its own.
struct Row {
    std::optional<std::string> source;
    std::optional<std::string> destination;
};

// Makes any name a quoted SQL identifier by doubling the quotes inside it: we"ird becomes
// "we""ird". Without this, the odd table names used below would end the identifier early.
std::string Quoted(const std::string& name) {
    std::string quoted = "\"";
    for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// Adds a table of texts (source, destination) to the database at path.
void AddTable(const fs::path& path, const std::string& table, const std::vector<Row>& rows) {
    CppSQLite3DB db;
    db.Open(path.c_str());
    // Neither column has a key or a NOT NULL rule, unlike in the generator's tables, so duplicates
    // and NULLs can be stored for the library to deal with.
    db.ExecDML(("CREATE TABLE " + Quoted(table) + " (source TEXT, destination TEXT)").c_str());
    for (const Row& row : rows) {
        // A missing side is written as the word NULL and adds no value, which keeps the question
        // marks and the values equal in number: the row {nullopt, "orphan"} gives VALUES (NULL, ?)
        // with one value.
        CppSQLite3Values values;
        std::string sql = "INSERT INTO " + Quoted(table) + " VALUES (";
        sql += row.source ? "?, " : "NULL, ";
        sql += row.destination ? "?)" : "NULL)";
        if (row.source) values.push_back(*row.source);
        if (row.destination) values.push_back(*row.destination);
        db.ExecDML(sql.c_str(), values);
    }
}

std::int64_t CountRows(const fs::path& path, const std::string& table) {
    CppSQLite3DB db;
    db.Open(path.c_str());
    return db.ExecQuery(("SELECT count(*) FROM " + Quoted(table)).c_str()).GetInt64Field(0);
}

// The pair starts as "unset", so a call that wrote nothing would not pass for "no language", which
// is a pair of empty strings.
std::pair<std::string, std::string> Current() {
    std::pair<std::string, std::string> current{"unset", "unset"};
    CLingbox::Instance().GetCurrentLanguage(current);
    return current;
}

// Both halves matter: a language with an empty id can be selected, and then its name alone tells
// it from none.
const std::pair<std::string, std::string> kNoLanguage{"", ""};

class LingboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.Path().empty());
        db_ = folder_.Path() / "texts.db";
        // Seven rows, a number that AnIdHoldingQuotesOrSqlOnlyEverNamesATable counts again; change
        // both together.
        AddTable(db_, "ENG",
                 {{"Привет", "Hello"},
                  {"Пусто", ""},
                  {"Ноль", std::nullopt},
                  {std::nullopt, "orphan"},
                  {"", "nothing"},
                  {"Дубль", "first"},
                  {"Дубль", "second"}});
        AddTable(db_, "DEU", {{"Привет", "Hallo"}});
        lingbox_.SetTranslateOn(true);
        // Drops any language still selected, so that selecting "ENG" reads this test's own file.
        lingbox_.CleanUp();
    }
    void TearDown() override {
        // Runs before folder_ is destroyed, so the language is let go while its database file
        // still exists.
        lingbox_.CleanUp();
        lingbox_.SetTranslateOn(false);
    }

    LANGUAGE_INFO Language(const char* id, const fs::path& path) const {
        return LANGUAGE_INFO(id, "Name of language", path.wstring().c_str());
    }
    // Copies the result so that comparisons go by content. It must not be given null, since a
    // std::wstring cannot be built from it; tests that care about the pointer itself call
    // TranslateString directly.
    std::wstring Translate(const wchar_t* text) { return lingbox_.TranslateString(text); }

    CLingbox& lingbox_ = CLingbox::Instance();
    TempFolder folder_;
    fs::path db_;
};

}  // namespace

TEST_F(LingboxTest, WhileOffTextsPassThroughAndNoLanguageIsSelected) {
    lingbox_.SetTranslateOn(false);
    const wchar_t* text = L"Привет";
    // EXPECT_EQ on two wchar_t pointers compares addresses: while off, the caller gets back the
    // very pointer it passed in.
    EXPECT_EQ(lingbox_.TranslateString(text), text);
    lingbox_.SelectLanguage(Language("ENG", db_));
    EXPECT_EQ(Current(), kNoLanguage);
    EXPECT_EQ(lingbox_.TranslateString(text), text);

    lingbox_.SetTranslateOn(true);
    // The selection made while off was dropped, not put aside until translation is turned on.
    EXPECT_EQ(Translate(text), L"Привет");  // on, but still no language
}

TEST_F(LingboxTest, NullAndEmptyTextsComeBackAsTheyAre) {
    lingbox_.SelectLanguage(Language("ENG", db_));
    // A language is selected here, so these returns come from the checks on the text and not from
    // a lack of translations.
    EXPECT_EQ(lingbox_.TranslateString(nullptr), nullptr);
    const wchar_t* empty = L"";
    EXPECT_EQ(lingbox_.TranslateString(empty), empty);
}

TEST_F(LingboxTest, TranslatesFromTheTableOfTheSelectedLanguage) {
    lingbox_.SelectLanguage(LANGUAGE_INFO("ENG", "English", db_.wstring().c_str()));
    EXPECT_EQ(Current(), std::make_pair(std::string("ENG"), std::string("English")));
    EXPECT_EQ(Translate(L"Привет"), L"Hello");
    EXPECT_EQ(Translate(L"Дубль"), L"first");  // the first row of a source wins
    // Rows with an empty or NULL side are not loaded: those texts stay as they are.
    EXPECT_EQ(Translate(L"Пусто"), L"Пусто");
    EXPECT_EQ(Translate(L"Ноль"), L"Ноль");
    EXPECT_EQ(Translate(L"Не в таблице"), L"Не в таблице");

    lingbox_.SelectLanguage(Language("DEU", db_));
    EXPECT_EQ(Translate(L"Привет"), L"Hallo");
    // This source exists in ENG alone; getting it back unchanged shows that nothing of the
    // previous table is left.
    EXPECT_EQ(Translate(L"Дубль"), L"Дубль");
}

TEST_F(LingboxTest, AnEmptyIdReadsTheTranslateTable) {
    AddTable(db_, "Translate", {{"Привет", "Hi"}});
    lingbox_.SelectLanguage(LANGUAGE_INFO("", "Default", db_.wstring().c_str()));
    EXPECT_EQ(Translate(L"Привет"), L"Hi");
    EXPECT_EQ(Current(), std::make_pair(std::string(""), std::string("Default")));
}

TEST_F(LingboxTest, AnUntranslatedTextGivesTheSamePointerEveryTime) {
    lingbox_.SelectLanguage(Language("ENG", db_));
    const wchar_t* asked = L"Нет перевода";
    const wchar_t* first = lingbox_.TranslateString(asked);
    EXPECT_NE(first, asked);  // the library's own copy
    EXPECT_STREQ(first, asked);
    // The temporary string has another address but equal content, so the text must be found by its
    // value. Repeated requests therefore share one copy.
    EXPECT_EQ(lingbox_.TranslateString(std::wstring(asked).c_str()), first);
}

TEST_F(LingboxTest, SelectingTheCurrentLanguageAgainDoesNotReload) {
    const LANGUAGE_INFO english = Language("ENG", db_);
    lingbox_.SelectLanguage(english);
    AddTable(db_, "NEW", {});
    {
        CppSQLite3DB db;
        db.Open(db_.c_str());
        // Changes the file behind the library's back; whether the new row is seen tells if the
        // file was read again.
        db.ExecDML("INSERT INTO ENG VALUES ('Новое', 'New')");
    }
    lingbox_.SelectLanguage(english);
    EXPECT_EQ(Translate(L"Новое"), L"Новое");

    lingbox_.CleanUp();
    EXPECT_EQ(Current(), kNoLanguage);
    lingbox_.SelectLanguage(english);
    // The text was asked for and missed before CleanUp; that miss must not hide the row after the
    // reload.
    EXPECT_EQ(Translate(L"Новое"), L"New");
}

TEST_F(LingboxTest, ALanguageThatCannotBeLoadedLeavesNoneSelected) {
    const fs::path notADatabase = folder_.Path() / "notes.txt";
    std::ofstream(notADatabase) << "this is not an SQLite database, just some text\n";
    AddTable(db_, "NODEST", {});
    {
        CppSQLite3DB db;
        db.Open(db_.c_str());
        // The table exists but has no destination column, so reading the translations fails at the
        // query and not at opening the file.
        db.ExecDML("CREATE TABLE ONECOL (source TEXT)");
    }
    struct Case {
        const char* what;
        LANGUAGE_INFO language;
    };
    const Case cases[] = {
        {"empty path", LANGUAGE_INFO("ENG", "English", L"")},
        {"missing file", Language("ENG", folder_.Path() / "missing.db")},
        {"a folder", Language("ENG", folder_.Path())},
        {"not a database", Language("ENG", notADatabase)},
        {"missing table", Language("FRA", db_)},
        {"missing column", Language("ONECOL", db_)},
    };
    for (const Case& c : cases) {
        // A working language is selected before each case, so a failed selection has to clear it;
        // starting from none would prove nothing.
        lingbox_.SelectLanguage(Language("ENG", db_));
        ASSERT_EQ(Translate(L"Привет"), L"Hello");
        lingbox_.SelectLanguage(c.language);
        EXPECT_EQ(Current(), kNoLanguage) << c.what;
        EXPECT_EQ(Translate(L"Привет"), L"Привет") << c.what;
    }
    // SQLite creates a missing file when it opens one with its default flags, so a mistyped path
    // could otherwise leave an empty database behind.
    EXPECT_FALSE(fs::exists(folder_.Path() / "missing.db"));  // never created by the attempt
}

TEST_F(LingboxTest, AnIdHoldingQuotesOrSqlOnlyEverNamesATable) {
    AddTable(db_, "we\"ird; name", {{"Привет", "Howdy"}});
    lingbox_.SelectLanguage(Language("we\"ird; name", db_));
    EXPECT_EQ(Translate(L"Привет"), L"Howdy");

    // Each id would change the statement if pasted in as it is. Between plain quotes the first one
    // reads "ENG"; DROP TABLE "ENG", which is well formed. Quoted properly, it is the name of a
    // table that does not exist, so the selection fails like any other missing table.
    const char* hostile[] = {
        "ENG\"; DROP TABLE \"ENG",
        "ENG\"; DROP TABLE ENG; --",
        "ENG\" UNION SELECT name, sql FROM sqlite_master --",
        "x'); DELETE FROM ENG; --",
    };
    for (const char* id : hostile) {
        lingbox_.SelectLanguage(Language(id, db_));
        EXPECT_EQ(Current(), kNoLanguage) << id;
        EXPECT_EQ(Translate(L"Привет"), L"Привет") << id;
    }
    // The counts are those SetUp stored. Had a table been dropped, the count query itself would
    // fail.
    EXPECT_EQ(CountRows(db_, "ENG"), 7);
    EXPECT_EQ(CountRows(db_, "DEU"), 1);
}

TEST_F(LingboxTest, SwitchingOffKeepsTheLanguageForLater) {
    lingbox_.SelectLanguage(Language("ENG", db_));
    lingbox_.SetTranslateOn(false);
    const wchar_t* text = L"Привет";
    EXPECT_EQ(lingbox_.TranslateString(text), text);
    lingbox_.SetTranslateOn(true);
    // No SelectLanguage in between: the switch alone brings the translation back.
    EXPECT_EQ(Translate(text), L"Hello");
    EXPECT_EQ(Current().first, "ENG");
}

TEST_F(LingboxTest, ReturnedTextsStayValidAfterCleanUpAndReselection) {
    lingbox_.SelectLanguage(Language("ENG", db_));
    const wchar_t* hello = lingbox_.TranslateString(L"Привет");
    const wchar_t* untranslated = lingbox_.TranslateString(L"Сохранить");
    lingbox_.CleanUp();
    lingbox_.SelectLanguage(Language("DEU", db_));
    lingbox_.CleanUp();
    // Both pointers were taken before two clean-ups and a load of another language. Callers may
    // hold on to a returned text, so neither CleanUp nor a new selection may free it, be it a
    // translation or the library's copy of an untranslated text.
    EXPECT_STREQ(hello, L"Hello");
    EXPECT_STREQ(untranslated, L"Сохранить");
}

TEST_F(LingboxTest, ReadersKeepTheirTextsWhileAnotherThreadReselects) {
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                const wchar_t* text = lingbox_.TranslateString(L"Привет");
                // Whatever language is current, the text read here must be whole.
                const std::wstring copy = text;
                // Three answers are right, depending on the moment: "Hello" under ENG, "Hallo"
                // under DEU, and the source itself between a CleanUp and the next selection.
                // Anything else is a torn or stale text.
                if (copy != L"Hello" && copy != L"Hallo" && copy != L"Привет") ++wrong;
            }
        });
    }
    // Even rounds load DEU and odd ones ENG, and the CleanUp after each makes the next selection
    // start from no language.
    for (int round = 0; round < 200; ++round) {
        lingbox_.SelectLanguage(Language(round % 2 ? "ENG" : "DEU", db_));
        lingbox_.CleanUp();
    }
    // The readers loop until this is set, so it must come before the joins or they would never
    // return.
    stop = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(wrong, 0);
}

TEST(LingboxInstanceTest, ConcurrentFirstCallersGetTheOneObject) {
    std::atomic<bool> go{false};
    std::vector<CLingbox*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // The index is captured by value because the loop goes on changing it. Each thread writes
        // its own element of a vector that is already full size, so no lock is needed.
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            seen[i] = &CLingbox::Instance();
        });
    }
    // Releases the waiting threads together, to bring their calls to Instance as close to each
    // other as possible.
    go = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(std::set<CLingbox*>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_EQ(seen[0], &CLingbox::Instance());
}

TEST(Utf16OrderTest, OrdersByUtf16CodeUnits) {
    const Localization::Utf16Less less;
    struct Case {
        std::wstring a;
        std::wstring b;
    };
    // Each a sorts strictly before b.
    const Case cases[] = {
        {L"", L"a"},
        {L"a", L"ab"},
        {L"Ab", L"a"},
        {L"Ёж", L"Я"},
        {L"\U0001F600", L"\uFFFD"},  // surrogates (D83D) come before U+E000-U+FFFF
        {L"x\U00010000", L"x\uE000"},
        {L"\uD7FF", L"\U00010000"},
        {L"\U00010000", L"\U0001F600"},
    };
    // Checks what an ordered container needs from its comparison: a before b, never b before a,
    // and no text before itself. Texts are printed as fs::path because a narrow stream has no
    // output for std::wstring.
    for (const Case& c : cases) {
        EXPECT_TRUE(less(c.a, c.b)) << fs::path(c.a) << " < " << fs::path(c.b);
        EXPECT_FALSE(less(c.b, c.a)) << fs::path(c.b) << " < " << fs::path(c.a);
        EXPECT_FALSE(less(c.a, c.a));
    }
    // A surrogate pair held as two wchar_t has the same units as the code point
    // but stays a different key.
    const std::wstring pair{wchar_t(0xD83D), wchar_t(0xDE00)};
    // U+1F600 less 0x10000 is 0xF600; its upper bits give 0xD800 + 0x3D = 0xD83D and its lower ten
    // bits 0xDC00 + 0x200 = 0xDE00, the very pair above.
    const std::wstring codePoint = L"\U0001F600";
    // With equal units the comparison falls back to the wchar_t values, where 0xD83D is below
    // 0x1F600, so exactly one direction holds. Were both false, an ordered container would take
    // the two texts for one key.
    EXPECT_NE(less(pair, codePoint), less(codePoint, pair));
}

// ---------------------------------------------------------------------------
// The untranslated-texts file, written beside the program that uses the library.

class UntranslatedFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.Path().empty());
        // The file is written beside the running program, so the probe has to run from this test's
        // folder.
        probe_ = CopyProbe(folder_.Path());
        db_ = folder_.Path() / "texts.db";
        AddTable(db_, "ENG", {{"Привет", "Hello"}});
        file_ = folder_.Path() / "untranslated_data.txt";
    }

    // Runs the probe with translation on and ENG selected, asking for texts, then flushing.
    void TranslateAndFlush(const std::vector<std::string>& texts) {
        std::vector<std::string> args{"on", "select", "ENG", "English", db_.string()};
        for (const std::string& text : texts) {
            args.push_back("t");
            args.push_back(text);
        }
        args.push_back("flush");
        // ASSERT_EQ needs a function returning void, and a failure here ends this helper but not
        // the test that called it.
        ASSERT_EQ(RunChild(probe_, args).exitCode, 0);
    }

    TempFolder folder_;
    fs::path probe_;
    fs::path db_;
    fs::path file_;
};

TEST_F(UntranslatedFileTest, HoldsTheUntranslatedTextsInOrderInCp1251WithCrLf) {
    // "abc" is asked for twice and must be written once.
    TranslateAndFlush({"Я", "Привет", "abc", "№ 5", "Ёж", "abc"});
    // Sorted: "abc" (U+0061), "Ёж" (U+0401), "Я" (U+042F), "№ 5" (U+2116); "Привет" is translated.
    EXPECT_EQ(ReadFileText(file_), "abc\r\n\xA8\xE6\r\n\xDF\r\n\xB9 5\r\n");
}

TEST_F(UntranslatedFileTest, ATextTheCodePageCannotHoldEndsTheFile) {
    TranslateAndFlush({"abc", "Ж\xE4\xB8\xAD", "Ёж", "Я"});  // Ж and a CJK character
    // The order is "abc", "Ёж" (U+0401), the mixed text (U+0416), "Я" (U+042F). Writing stops at
    // the third, so "Я" is missing though the code page has it, and no lone "Ж" is written either.
    EXPECT_EQ(ReadFileText(file_), "abc\r\n\xA8\xE6\r\n");
}

TEST_F(UntranslatedFileTest, IsReplacedWholeAndLeftAloneWhenNothingWasAsked) {
    std::ofstream(file_, std::ios::binary) << "old\r\ncontent\r\n";
    ASSERT_EQ(RunChild(probe_, {"on", "flush"}).exitCode, 0);  // nothing asked: no table
    EXPECT_EQ(ReadFileText(file_), "old\r\ncontent\r\n");

    // Unlike the run above, a language is loaded here, so the flush does write: with nothing
    // untranslated the old content gives way to an empty file.
    TranslateAndFlush({"Привет"});  // every text asked for was translated
    EXPECT_TRUE(fs::exists(file_));
    EXPECT_EQ(ReadFileText(file_), "");
}

TEST_F(UntranslatedFileTest, WhileOffNothingIsRecorded) {
    // "on" is left out, so the selection is ignored as well, and "current" prints an empty id and
    // name.
    ASSERT_EQ(RunChild(probe_,
                       {"select", "ENG", "English", db_.string(), "t", "Новое", "flush", "current"})
                  .output,
              "t=Новое\ncurrent=|\n");
    EXPECT_FALSE(fs::exists(file_));
}
