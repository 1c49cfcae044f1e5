// Interface language selection, run as the programs run it: a probe program in a
// fresh folder with its own languages.xml, databases and registry.
#include "foundation/language/LanguageSelection.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "foundation/RegistryUtils.h"
#include "foundation/XmlTextCheck.h"
#include "foundation/testing/NestedXml.h"
#include "lingbox/tests/ProbeRunner.h"
#include "update/sqlite/CppSQLite3.h"

using namespace lingbox_test;
namespace Utilities = ZR480::Utilities;

namespace {

// The first ENG entry lacks a name and points to a database with a different translation, so
// choosing it by mistake would show in the output. The other entries cover a database in a
// sub-folder, a missing path and a missing id.
constexpr const char* kFullList = R"(<?xml version="1.0" encoding="UTF-8" ?>
<languages>
    <language id="ENG" file_path="other.db" />
    <language id="ENG" name="English" file_path="texts.db" />
    <language id="DEU" name="Deutsch" file_path="sub/deu.db" />
    <language id="NOFILE" name="No file" />
    <language name="No id" file_path="texts.db" />
</languages>
)";

// Creates one table of source and destination texts with a single row. SQL cannot bind a table
// name, so it is joined into the statement, while the two texts are bound as parameters.
void MakeDatabase(const fs::path& path, const std::string& table, const std::string& translation) {
    fs::create_directories(path.parent_path());
    CppSQLite3DB db;
    db.Open(path.c_str());
    db.ExecDML(("CREATE TABLE " + table + " (source TEXT, destination TEXT)").c_str());
    db.ExecDML(("INSERT INTO " + table + " VALUES (?, ?)").c_str(),
               {std::string("Привет"), translation});
}

class LanguageSelectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every path below is built on this folder; an empty one would turn them into paths
        // relative to the working directory.
        ASSERT_FALSE(folder_.Path().empty());
        // The language list is looked for beside the running executable, so the probe has to run
        // from this folder and not from where it was built.
        probe_ = CopyProbe(folder_.Path());
        registryDir_ = (folder_.Path() / "registry").string();
        // SetCurrentLanguage writes the registry from this process, while the probe reads it from
        // its own; both must be pointed at the same directory.
        setenv("KELM_REGISTRY_DIR", registryDir_.c_str(), 1);
        MakeDatabase(folder_.Path() / "texts.db", "ENG", "Hello");
        MakeDatabase(folder_.Path() / "other.db", "ENG", "Wrong entry");
        MakeDatabase(folder_.Path() / "sub" / "deu.db", "DEU", "Hallo");
        WriteList(kFullList);
    }

    void WriteList(const std::string& text) {
        std::ofstream(folder_.Path() / "languages.xml", std::ios::binary) << text;
    }
    void SetCurrentLanguage(const std::wstring& id) {
        ASSERT_TRUE(Utilities::RegWriteStringW(L"Software\\Kelm\\ZUV\\AgentZUV", L"CurrentLanguage",
                                               id, Utilities::RootKey::CurrentUser));
    }
    // Applies the current language, then asks for "Привет" and flushes.
    std::string ApplyAndTranslate(const std::vector<std::string>& more = {}) {
        std::vector<std::string> args{"apply"};
        args.insert(args.end(), more.begin(), more.end());
        // The flush comes after the text is asked for, so that Untranslated can look for the file
        // once the probe has ended.
        args.insert(args.end(), {"current", "t", "Привет", "flush"});
        const ChildResult result = RunChild(probe_, args, {"KELM_REGISTRY_DIR=" + registryDir_});
        EXPECT_EQ(result.exitCode, 0);
        return result.output;
    }
    std::string Untranslated() const {
        const fs::path file = folder_.Path() / "untranslated_data.txt";
        // The marker keeps a missing file apart from one that exists but is empty.
        return fs::exists(file) ? ReadFileText(file) : "<none>";
    }

    TempFolder folder_;
    fs::path probe_;
    std::string registryDir_;
};

}  // namespace

TEST_F(LanguageSelectionTest, WithoutARegistryValueNothingIsTranslated) {
    // apply=0 is the false result of a value that cannot be read; SetUp writes none. The bare "|"
    // means that neither a language id nor a name is set.
    EXPECT_EQ(ApplyAndTranslate(), "apply=0\ncurrent=|\nt=Привет\n");
    EXPECT_EQ(Untranslated(), "<none>");  // translation stayed off
}

TEST_F(LanguageSelectionTest, TheSourceLanguageOrAnEmptyValueLeavesTranslationOff) {
    for (const wchar_t* id : {L"RUS", L""}) {
        SetCurrentLanguage(id);
        // Unlike a missing value, both of these are read successfully, hence apply=1 although
        // translation is not switched on.
        EXPECT_EQ(ApplyAndTranslate(), "apply=1\ncurrent=|\nt=Привет\n");
        EXPECT_EQ(Untranslated(), "<none>");
    }
}

TEST_F(LanguageSelectionTest, AListedIdSelectsItsFirstCompleteEntry) {
    SetCurrentLanguage(L"ENG");
    // The first ENG entry has no name and is skipped.
    EXPECT_EQ(ApplyAndTranslate(), "apply=1\ncurrent=ENG|English\nt=Hello\n");

    // Each run is a new process, so the list is loaded afresh and nothing of the ENG run carries
    // over.
    SetCurrentLanguage(L"DEU");  // its database lies in a sub-folder of the program's folder
    EXPECT_EQ(ApplyAndTranslate(), "apply=1\ncurrent=DEU|Deutsch\nt=Hallo\n");
}

TEST_F(LanguageSelectionTest, AnIdNotListedSwitchesOnWithoutALanguage) {
    for (const wchar_t* id : {L"FRA", L"eng"}) {  // ids compare case-sensitively
        // The file left by the previous id would otherwise let this round pass without recording
        // anything.
        fs::remove(folder_.Path() / "untranslated_data.txt");
        SetCurrentLanguage(id);
        EXPECT_EQ(ApplyAndTranslate(), "apply=1\ncurrent=|\nt=Привет\n");
        // Translation is on, so the text is recorded as untranslated.
        EXPECT_EQ(Untranslated(), "\xCF\xF0\xE8\xE2\xE5\xF2\r\n");
    }
}

// The entry is found and handed to the library, yet the current language stays empty and the text
// comes back unchanged.
TEST_F(LanguageSelectionTest, AnEntryWithoutAFilePathLoadsNothing) {
    SetCurrentLanguage(L"NOFILE");
    EXPECT_EQ(ApplyAndTranslate(), "apply=1\ncurrent=|\nt=Привет\n");
}

TEST_F(LanguageSelectionTest, AMissingOrMalformedListSelectsNothing) {
    SetCurrentLanguage(L"ENG");
    // The second text never closes its root element and the third has a root of another name, so
    // one fails in the parser and the other at the root check.
    const char* lists[] = {
        nullptr,  // no file at all
        "<languages><language id=\"ENG\" name=\"English\" file_path=\"texts.db\">",
        "<langs><language id=\"ENG\" name=\"English\" file_path=\"texts.db\" /></langs>",
        "",
    };
    for (const char* list : lists) {
        if (list) {
            WriteList(list);
        } else {
            fs::remove(folder_.Path() / "languages.xml");
        }
        // apply stays 1 because it reports the registry read, not whether the list could be
        // loaded.
        EXPECT_EQ(ApplyAndTranslate(), "apply=1\ncurrent=|\nt=Привет\n") << (list ? list : "none");
    }
}

// Goes past the registry: "on" switches translation on, and the first select-id loads the list by
// itself. The unknown id then leaves DEU in force, so the text is still translated from its
// database.
TEST_F(LanguageSelectionTest, SelectingByIdUsesTheListAndIgnoresUnknownIds) {
    const ChildResult result = RunChild(probe_, {"on", "select-id", "DEU", "current", "select-id",
                                                 "XYZ", "current", "t", "Привет"});
    EXPECT_EQ(result.output, "current=DEU|Deutsch\ncurrent=DEU|Deutsch\nt=Hallo\n");
}

namespace {

using ZR480::Utilities::testing::NestedXml;

// The list is read in the process itself: nothing of it may overflow the stack.
TEST(ReadLanguageFileTest, ReadsAListWithinItsSizeAndNestingLimitsOnly) {
    using Localization::kMaxLanguageFileBytes;
    using ZR480::Utilities::kMaxXmlNesting;
    const std::string entry = "<language id=\"ENG\" name=\"English\" file_path=\"texts.db\" />";
    const std::string list = "<languages>" + entry + "</languages>";
    // Pads the list with line breaks after the root element to exactly 65536 bytes; blanks there
    // are still well-formed XML, so only the size is put to the test.
    const std::string atLimit = list + std::string(kMaxLanguageFileBytes - list.size(), '\n');
    // The root counts as one level, so 63 nested elements inside it reach the limit of 64 and 64
    // of them exceed it. The 40000 levels take more than 64 KiB of tags, so the size limit already
    // refuses that text before its nesting is counted.
    const struct {
        const char* what;
        std::string text;
        bool read;
    } cases[] = {
        {"as large as the limit", atLimit, true},
        {"a byte larger", atLimit + "\n", false},
        {"nested to the limit",
         "<languages>" + entry + NestedXml(kMaxXmlNesting - 1) + "</languages>", true},
        {"a level deeper", "<languages>" + entry + NestedXml(kMaxXmlNesting) + "</languages>",
         false},
        {"40000 levels", "<languages>" + entry + NestedXml(40000) + "</languages>", false},
    };
    TempFolder folder;
    for (const auto& c : cases) {
        std::ofstream(folder.Path() / "languages.xml", std::ios::binary | std::ios::trunc)
            << c.text;
        const auto languages = Localization::ReadLanguageFile(folder.Path().string());
        // This has to stop the test on a mismatch, since the lines below dereference the result.
        ASSERT_EQ(languages.has_value(), c.read) << c.what;
        if (c.read) {
            // Exactly one language is expected in the nested case too, so the nested elements must
            // not be taken for entries.
            ASSERT_EQ(languages->size(), 1u) << c.what;
            EXPECT_EQ((*languages)[0].id, "ENG") << c.what;
        }
    }
}

}  // namespace
