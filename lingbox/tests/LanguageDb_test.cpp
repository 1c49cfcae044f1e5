// The build-time generator of the language databases and languages.xml, and the
// files it made for shipping, read back through the library as a program would.
#include <gtest/gtest.h>

#include <algorithm>

#include "lingbox/tests/ProbeRunner.h"
#include "update/sqlite/CppSQLite3.h"

using namespace lingbox_test;

namespace {

// Runs the generator as a child process over small tables written to a temporary folder, then
// checks its exit code, its messages and the files it leaves. Results are read back in two ways:
// straight through SQLite by ReadRows, or through a copy of the probe program, which goes through
// the library. Input tables lie beside out_ and not inside it, so a test can list or delete out_
// without touching its inputs. The last test leaves the generator alone and checks the files
// already built in LINGBOX_BIN_DIR.
class LanguageDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty folder path would turn out_ into a relative "out" in the current directory, and
        // the tests below delete out_ with all it holds.
        ASSERT_FALSE(folder_.Path().empty());
        // The folder is not made here: the generator creates it once all tables have been read.
        out_ = folder_.Path() / "out";
    }

    // Binary mode and a std::string keep the bytes exact, so carriage returns, a byte-order mark
    // and NULs reach the file as given. The stream is a temporary that closes at the end of its
    // statement, so the table is complete before the generator starts. A name used again
    // overwrites the earlier table.
    fs::path WriteTable(const std::string& name, const std::string& text) {
        const fs::path path = folder_.Path() / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // Takes the flat list of id, name and table path triples and puts the output folder in front,
    // as the generator's command line wants it.
    ChildResult Generate(const std::vector<std::string>& languages) {
        std::vector<std::string> args{out_.string()};
        args.insert(args.end(), languages.begin(), languages.end());
        return RunChild(LINGBOX_MAKE_DB, args, {}, true);
    }

    TempFolder folder_;
    fs::path out_;
};

// Rows come back in the order of the table's lines, because the generator inserts them one by one
// into a fresh table and rowid follows insertion. The table name goes into the SQL unquoted, so a
// caller must pass a plain name: "rus" works, while an SQL word such as "order" would be a syntax
// error.
std::vector<std::pair<std::string, std::string>> ReadRows(const fs::path& db, const char* table) {
    CppSQLite3DB connection;
    connection.Open(db.c_str());
    std::vector<std::pair<std::string, std::string>> rows;
    CppSQLite3Query q = connection.ExecQuery(
        (std::string("SELECT source, destination FROM ") + table + " ORDER BY rowid").c_str());
    for (; !q.IsEof(); q.NextRow()) rows.emplace_back(q.GetTextField(0), q.GetTextField(1));
    return rows;
}

}  // namespace

TEST_F(LanguageDbTest, MakesADatabasePerLanguageAndTheLanguageList) {
    // The doubled backslashes put escapes into the file for the generator to decode:
    // "Две\\nстроки" is written with a backslash and an n, and comes back with a line feed. The
    // same line ends in CR LF, whose CR must not become part of the translation.
    const fs::path english = WriteTable("en.tsv",
                                        "# comment line\n"
                                        "\n"
                                        "Привет\tHello\n"
                                        "Две\\nстроки\tTwo\\nlines\r\n"
                                        "Путь C:\\\\x\tPath C:\\\\x with a\\ttab\n");
    // No line feed ends this table; its last row must still be read.
    const fs::path german = WriteTable("de.tsv", "Привет\tHallo");
    const ChildResult result =
        Generate({"ENG", "English", english.string(), "DEU", "Deutsch", german.string()});
    ASSERT_EQ(result.exitCode, 0) << result.output;

    using Rows = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(ReadRows(out_ / "lingbox_eng.db", "ENG"),
              (Rows{{"Привет", "Hello"},
                    {"Две\nстроки", "Two\nlines"},
                    {"Путь C:\\x", "Path C:\\x with a\ttab"}}));
    EXPECT_EQ(ReadRows(out_ / "lingbox_deu.db", "DEU"), (Rows{{"Привет", "Hallo"}}));
    // The whole file is compared, so order and spacing count too: languages stand in the order of
    // the arguments, and the id keeps its case while the file name is lower-cased.
    EXPECT_EQ(ReadFileText(out_ / "languages.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
              "<languages>\n"
              "    <language id=\"ENG\" name=\"English\" file_path=\"lingbox_eng.db\" />\n"
              "    <language id=\"DEU\" name=\"Deutsch\" file_path=\"lingbox_deu.db\" />\n"
              "</languages>\n");

    // A byte-order mark before the first text is no part of it.
    const fs::path marked = WriteTable("bom.tsv", "\xEF\xBB\xBFПривет\tHello\n");
    ASSERT_EQ(Generate({"ENG", "English", marked.string()}).exitCode, 0);
    EXPECT_EQ(ReadRows(out_ / "lingbox_eng.db", "ENG"), (Rows{{"Привет", "Hello"}}));

    // Run again over the same folder: the files are made anew, not added to.
    ASSERT_EQ(Generate({"ENG", "English", german.string()}).exitCode, 0);
    // The database is built under a temporary name and renamed over the old one. Creating the
    // table inside the old file would fail, since ENG is already there.
    EXPECT_EQ(ReadRows(out_ / "lingbox_eng.db", "ENG"), (Rows{{"Привет", "Hallo"}}));
}

TEST_F(LanguageDbTest, AFaultyTableFailsWithItsLineAndWritesNothing) {
    struct Case {
        std::string table;
        const char* message;
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {"ok\tfine\nno tab here\n", "t.tsv:2: no tab between the texts"},
        {"a\tb\tc\n", "t.tsv:1: more than one tab"},
        {"\tempty source\n", "t.tsv:1: an empty text"},
        {"# c\nempty destination\t\n", "t.tsv:2: an empty text"},
        {"a\\q\tb\n", "t.tsv:1: unknown escape \\q"},
        {"a\tb\\\n", "t.tsv:1: a backslash ends the field"},
        {"a\xFF\tb\n", "t.tsv:1: not valid UTF-8"},
        {"ok\tfine\na\0b\tc\n"s, "t.tsv:2: a NUL character in a text"},
        {"a\tb\0\n"s, "t.tsv:1: a NUL character in a text"},
        {"Да\tYes\nНет\tNo\nДа\tAgain\n", "t.tsv:3: source text already given on line 1"},
    };
    for (const Case& c : cases) {
        const fs::path table = WriteTable("t.tsv", c.table);
        const fs::path good = WriteTable("good.tsv", "Да\tYes\n");
        // The sound table comes first, so a generator that wrote each language as soon as it was
        // read would leave lingbox_deu.db behind.
        const ChildResult result =
            Generate({"DEU", "Deutsch", good.string(), "ENG", "English", table.string()});
        EXPECT_EQ(result.exitCode, 1) << c.table;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
        EXPECT_FALSE(fs::exists(out_ / "lingbox_deu.db")) << c.table;
        EXPECT_FALSE(fs::exists(out_ / "lingbox_eng.db")) << c.table;
        EXPECT_FALSE(fs::exists(out_ / "languages.xml")) << c.table;
    }
}

// Any word of letters, digits and _ is an id the library can read, SQL words
// and leading digits included.
TEST_F(LanguageDbTest, EveryIdItTakesIsReadBackByTheLibrary) {
    const fs::path table = WriteTable("t.tsv", "Да\tYes\n");
    for (const std::string id : {"order", "group", "SELECT", "1eng", "ENG", "x_2"}) {
        const ChildResult made = Generate({id, "Language", table.string()});
        ASSERT_EQ(made.exitCode, 0) << id << ": " << made.output;
        const ChildResult read =
            RunChild(CopyProbe(out_), {"on", "select-id", id, "current", "t", "Да"});
        EXPECT_EQ(read.output, "current=" + id + "|Language\nt=Yes\n") << id;
        // Clears the probe, list and database of this id, so the next one starts from an empty
        // place.
        fs::remove_all(out_);
    }
}

// A run that fails while writing, here on its second language or on the
// list, leaves no file of its own: the databases and the list in the folder
// stay as an earlier run left them.
TEST_F(LanguageDbTest, ARunThatFailsWhileWritingLeavesTheFolderAsItWas) {
    const fs::path earlier = WriteTable("earlier.tsv", "Да\tEarlier\n");
    const fs::path table = WriteTable("t.tsv", "Да\tYes\n");
    // These are the temporary names the generator stages its files under. At the first one the new
    // "rus" database is already written aside; at the second both databases are.
    for (const char* blocked : {"lingbox_order.db.tmp", "languages.xml.tmp"}) {
        fs::remove_all(out_);
        ASSERT_EQ(Generate({"rus", "Русский", earlier.string()}).exitCode, 0);
        const std::string list = ReadFileText(out_ / "languages.xml");
        // A folder with something inside cannot be replaced by a file.
        fs::create_directories(out_ / blocked / "inside");

        const ChildResult result =
            Generate({"rus", "Русский", table.string(), "order", "Order", table.string()});
        EXPECT_EQ(result.exitCode, 1) << blocked;
        EXPECT_NE(result.output.find(blocked), std::string::npos) << result.output;
        // The obstacle belongs to the test, so it goes before the listing; whatever else is found
        // was left by the generator.
        fs::remove_all(out_ / blocked);
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(out_))
            left.push_back(entry.path().filename().string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"languages.xml", "lingbox_rus.db"})) << blocked;
        EXPECT_EQ(ReadFileText(out_ / "languages.xml"), list) << blocked;
        // "Earlier" and not "Yes" shows that the new "rus" database, though finished, never took
        // its place.
        EXPECT_EQ(ReadRows(out_ / "lingbox_rus.db", "rus"),
                  (std::vector<std::pair<std::string, std::string>>{{"Да", "Earlier"}}))
            << blocked;
    }
}

TEST_F(LanguageDbTest, RefusesBadLanguageArguments) {
    const fs::path table = WriteTable("t.tsv", "Да\tYes\n");
    struct Case {
        std::vector<std::string> languages;
        const char* message;
    };
    // The last "cannot be read" case gives a folder as the table. Such a stream may open and fail
    // at its first read, which must not pass for an empty table.
    const Case cases[] = {
        {{"EN\"G", "English", table.string()}, "is not a word"},
        {{"../x", "English", table.string()}, "is not a word"},
        {{"ENG", "English", table.string(), "ENG", "Again", table.string()}, "given twice"},
        {{"ENG", "English", table.string(), "eng", "Again", table.string()},
         "language ids 'ENG' and 'eng' would share the file lingbox_eng.db"},
        {{"ENG", "English", (folder_.Path() / "missing.tsv").string()}, "cannot be read"},
        {{"ENG", "English", folder_.Path().string()}, "cannot be read"},
        {{"ENG", "English", table.string(), "DEU", "Deutsch\xFF", table.string()},
         "the name of language 'DEU' is not valid UTF-8"},
    };
    for (const Case& c : cases) {
        const ChildResult result = Generate(c.languages);
        EXPECT_EQ(result.exitCode, 1) << c.message;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
        EXPECT_FALSE(fs::exists(out_ / "languages.xml"));
    }
    // With the program name argc is 4, below the 5 needed, so the usage text and code 2 come
    // before any argument is examined.
    EXPECT_EQ(Generate({"ENG", "English"}).exitCode, 2);  // an incomplete triple
}

TEST(ShippedLanguagesTest, EnglishIsListedAndTranslatesTheSystemsTexts) {
    TempFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    const fs::path probe = CopyProbe(folder.Path());
    const fs::path bin = LINGBOX_BIN_DIR;
    for (const char* file : {"languages.xml", "lingbox_eng.db"}) {
        fs::copy_file(bin / file, folder.Path() / file);
    }
    // The second text holds a real line feed, which is what the escape "\n" in a table line
    // decodes to, so the lookup key has to match across both lines.
    const ChildResult result =
        RunChild(probe, {"on", "select-id", "ENG", "current", "t", "Неизвестная ошибка", "t",
                         "Доступно обновление прошивок!\nДля обновления кликните на иконку."});
    EXPECT_EQ(result.output,
              "current=ENG|English\n"
              "t=Unknown error\n"
              "t=A firmware update is available!\nClick the icon to update.\n");
}
