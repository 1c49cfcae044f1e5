// A window's texts through the translation library with a small language
// database: nothing changes while no language is selected; with one, titles,
// control texts, links, group boxes and menu items are replaced ("&" marks
// handled). Then the utility's own dialogs, opened by the probe program in
// the language stored for the agent, against the English dictionary, and
// Qt's own texts in the language shown.
#include "desktop/Translation.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAction>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <set>

#include "desktop/tests/QtTestSupport.h"
#include "foundation/RegistryUtils.h"
#include "lingbox/Lingbox.h"
#include "platform/ChildProcess.h"
#include "platform/testing/TestSandbox.h"
#include "update/sqlite/CppSQLite3.h"

namespace {

namespace fs = std::filesystem;
using namespace NvxUpdate;
using Localization::CLingbox;
using platform::testing::TestSandbox;

// Checks translation at two levels. The fixture builds a small window in memory, and its tests run
// TranslateWindow, Tr and TrLines before or after SelectTestLanguage puts a handmade dictionary in
// force in the process-wide CLingbox. The DialogTexts tests use a separate probe process:
// ShowDialogs stores the language, starts the probe and parses its lines into ShownText rows,
// which Find and Shows then search. English and Link take expected texts from the shipped
// database, so those checks follow its wording.
class TranslationTest : public ::testing::Test, protected test_support::WithApplication {
protected:
    TranslationTest() : sandbox("translation") {
        test_support::TestApplication();
        // CLingbox is one instance for the whole process, so a language chosen by an earlier test
        // would still be in force here; the destructor clears it for the tests that follow.
        CLingbox::Instance().CleanUp();
        CLingbox::Instance().SetTranslateOn(false);
        title = new QLabel("Модель", &dialog);
        button = new QPushButton("Обновить все", &dialog);
        // Has no pair in SelectTestLanguage, so it shows that a text without a row is kept.
        unknown = new QLabel("Нет в словаре", &dialog);
        dialog.setWindowTitle("Настройки");
        menu.addAction("&Показать");
        menu.addSeparator();
        QMenu* sub = menu.addMenu("Ещё");
        sub->addAction("Вы&ход");
    }
    ~TranslationTest() override {
        CLingbox::Instance().CleanUp();
        CLingbox::Instance().SetTranslateOn(false);
    }

    // Fills a table named TST, the code LANGUAGE_INFO is given, and selects it. Call it at most
    // once in a test: CREATE TABLE fails when the table is already there.
    void SelectTestLanguage() {
        const auto path = sandbox.Path() / "lang.db";
        CppSQLite3DB db;
        db.Open(path.c_str());
        db.ExecDML("CREATE TABLE \"TST\" (source TEXT, destination TEXT)");
        // Keys hold no "&", so "Вы&ход" has to be found as "Выход". The last two keep their
        // semicolon, which belongs to the line TrLines looks up.
        const char* pairs[][2] = {{"Модель", "Model"},
                                  {"Обновить все", "Update all"},
                                  {"Настройки", "Settings"},
                                  {"Показать", "Show"},
                                  {"Ещё", "More"},
                                  {"Выход", "Exit"},
                                  {"<a>Подробнее</a>", "<a>Details</a>"},
                                  {"Данные", "Data"},
                                  {"Год:", "Year:"},
                                  {"Неверный год;", "Bad year;"},
                                  {"Нет валюты;", "No currency;"}};
        // No transaction is opened, so each insert commits by itself and the rows are in the file
        // when SelectLanguage gets its path, though db is still open.
        for (const auto& pair : pairs)
            db.ExecDML("INSERT INTO \"TST\" VALUES (?, ?)", CppSQLite3Values{pair[0], pair[1]});
        CLingbox::Instance().SetTranslateOn(true);
        CLingbox::Instance().SelectLanguage(
            Localization::LANGUAGE_INFO("TST", "Test", path.wstring().c_str()));
    }

    TestSandbox sandbox;
    // Built before the constructor's body runs, and Qt needs its application object before the
    // first widget, so that object has to exist by the time the base classes are done.
    QDialog dialog;
    QLabel* title;
    QPushButton* button;
    QLabel* unknown;
    QMenu menu;
};

TEST_F(TranslationTest, NoLanguageLeavesEveryText) {
    EXPECT_TRUE(TranslateWindow(&dialog, &menu));
    EXPECT_EQ(dialog.windowTitle(), "Настройки");
    EXPECT_EQ(title->text(), "Модель");
    EXPECT_EQ(button->text(), "Обновить все");
    EXPECT_EQ(menu.actions()[0]->text(), "&Показать");
    EXPECT_EQ(Tr(L"Модель"), "Модель");
    // Without a window the call returns false; having no language selected, as above, still counts
    // as success.
    EXPECT_FALSE(TranslateWindow(nullptr));
}

TEST_F(TranslationTest, LinksAndGroupBoxesAreTranslatedToo) {
    // A link keeps its target (else it cannot be clicked), the dictionary keeps it without.
    auto* link = new QLabel("<a href=\"#\">Подробнее</a>", &dialog);
    auto* group = new QGroupBox("Данные", &dialog);
    // A child of the group box, not of the dialog itself, so it is reached only if the walk goes
    // below direct children.
    auto* inGroup = new QLabel("Год:", group);
    SelectTestLanguage();
    TranslateWindow(&dialog);
    EXPECT_EQ(link->text().toStdString(), "<a href=\"#\">Details</a>");
    EXPECT_EQ(group->title().toStdString(), "Data");
    EXPECT_EQ(inGroup->text().toStdString(), "Year:");
}

TEST_F(TranslationTest, APutTogetherTextIsTranslatedLineByLine) {
    EXPECT_EQ(TrLines(L"\r\nНеверный год;\r\nНет валюты;").toStdString(),
              "\r\nНеверный год;\r\nНет валюты;");
    SelectTestLanguage();
    struct Case {
        const wchar_t* text;
        const char* expected;
    };
    // The first text splits into an empty line and two keys, each looked up alone. Breaks come
    // back as they were, "\r\n" or "\n", a trailing one included, and a line without a row stays
    // in its own language.
    const Case cases[] = {
        {L"\r\nНеверный год;\r\nНет валюты;", "\r\nBad year;\r\nNo currency;"},
        {L"Неверный год;\nНет в словаре\n", "Bad year;\nНет в словаре\n"},
        {L"Модель", "Model"},
        {L"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(TrLines(c.text).toStdString(), c.expected);
}

TEST_F(TranslationTest, ASelectedLanguageReplacesKnownTexts) {
    SelectTestLanguage();
    EXPECT_TRUE(TranslateWindow(&dialog, &menu));
    EXPECT_EQ(dialog.windowTitle(), "Settings");
    EXPECT_EQ(title->text(), "Model");
    EXPECT_EQ(button->text(), "Update all");
    EXPECT_EQ(unknown->text(), "Нет в словаре");
    EXPECT_EQ(Tr(L"Модель"), "Model");

    const auto items = menu.actions();
    // An ASSERT, because the indexing below needs the item, the separator and the submenu to be
    // there.
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items[0]->text(), "&Show");
    EXPECT_TRUE(items[1]->isSeparator());
    // The mark goes to the front whatever the source had: "Ещё" has none and gives "&More", while
    // "Вы&ход" has it mid-word and gives "&Exit".
    EXPECT_EQ(items[2]->text(), "&More");
    EXPECT_EQ(items[2]->menu()->actions()[0]->text(), "&Exit");
}

// One text the probe printed: the dialog, the control, the text.
struct ShownText {
    std::string dialog;
    std::string control;
    std::string text;
};

// Runs the probe with `language` stored for the agent (none when empty) and
// returns what the utility's dialogs showed.
std::vector<ShownText> ShowDialogs(const std::wstring& language) {
    TestSandbox sandbox("dialogtexts", TestSandbox::UserFolders::Inside);
    if (!language.empty()) {
        EXPECT_TRUE(ZR480::Utilities::RegWriteStringW(L"Software\\Kelm\\ZUV\\AgentZUV",
                                                      L"CurrentLanguage", language,
                                                      ZR480::Utilities::RootKey::CurrentUser));
    }
    // These change the test process's own environment, so they must come before Start for the
    // probe to inherit them.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // As many sessions are: the interface language is not the session's.
    setenv("LANG", "C.UTF-8", 1);
    // LC_ALL and LC_TIME take precedence over LANG, so one set on the machine would undo the
    // choice above.
    unsetenv("LC_ALL");
    unsetenv("LC_TIME");
    std::error_code error;
    auto probe = platform::ChildProcess::Start(NVX_DIALOG_TEXTS_PROBE, {}, error);
    EXPECT_TRUE(probe) << error.message();
    std::vector<ShownText> shown;
    // ASSERT cannot be used in a function that returns a value, so the failure is recorded above
    // and the caller gets an empty list.
    if (!probe) return shown;
    while (auto line = probe->ReadLine(platform::Milliseconds(60000))) {
        // For "138", "title" and a text parted by tabs, first is 3 and second is 9, so the control
        // is the 5 characters from 4 and the text starts at 10. With no tab at all, first + 1
        // wraps to 0, the second search fails too and the line is skipped.
        const size_t first = line->find('\t');
        const size_t second = line->find('\t', first + 1);
        if (second == std::string::npos) continue;
        shown.push_back({line->substr(0, first), line->substr(first + 1, second - first - 1),
                         line->substr(second + 1)});
    }
    EXPECT_EQ(probe->Wait(platform::Milliseconds(60000)), 0);
    return shown;
}

// Returns the first match. The marker for a missing row has no Cyrillic and is longer than four
// characters, so the HasCyrillic and substr checks on it fail plainly instead of passing or
// throwing.
std::string Find(const std::vector<ShownText>& shown, const std::string& dialog,
                 const std::string& control) {
    for (const ShownText& text : shown)
        if (text.dialog == dialog && text.control == control) return text.text;
    return "(not shown)";
}

// The range takes in "Ё" and "ё", which lie outside the run from "А" to "я".
bool HasCyrillic(const std::string& text) {
    return QString::fromStdString(text).contains(QRegularExpression("[\\x{0400}-\\x{04FF}]"));
}

// The English of `source` in the language database the utility ships.
std::string English(const std::string& source) {
    // A missing variable or row yields a text in parentheses, so the comparison fails and its
    // message names the cause.
    const char* bin = ::getenv("KELM_BIN_DIR");
    if (!bin) return "(no KELM_BIN_DIR)";
    CppSQLite3DB db;
    db.Open((fs::path(bin) / "lingbox_eng.db").c_str());
    CppSQLite3Query row =
        db.ExecQuery("SELECT destination FROM \"ENG\" WHERE source = ?", CppSQLite3Values{source});
    return row.IsEof() ? "(no row for " + source + ")" : row.GetTextField(0);
}

std::string Link(const std::string& dictionaryText) {
    return QString::fromStdString(dictionaryText)
        .replace(QStringLiteral("<a>"), QStringLiteral("<a href=\"#\">"))
        .toStdString();
}

// The child dialogs are made with the main window, before its start has
// chosen the language: each must take it as it opens.
TEST(DialogTexts, AStoredLanguageReachesEveryDialogAsItOpens) {
    const std::vector<ShownText> shown = ShowDialogs(L"ENG");
    ASSERT_FALSE(shown.empty());
    std::set<std::string> dialogs;
    for (const ShownText& text : shown) {
        dialogs.insert(text.dialog);
        EXPECT_FALSE(HasCyrillic(text.text))
            << text.dialog << " " << text.control << ": " << text.text;
    }
    // Compares the whole set: a dialog the probe no longer prints fails here, and so does a new
    // one until it is listed.
    EXPECT_EQ(dialogs, (std::set<std::string>{"102", "138", "156", "159", "1034", "151",
                                              "CPrepareUsbDisk", "CServerParams", "qt"}));
    struct Expected {
        const char* dialog;
        const char* control;
        std::string text;
    };
    const Expected expected[] = {
        {"138", "title", English("Настройки системы")},
        {"156", "title", English("Подготовка offline обновления")},
        {"159", "title", English("Другие устройства")},
        {"1034", "title", English("Сканирование банкнот")},
        {"159", "4", English("Сканировать\nштрих-код")},
        {"102", "1022", Link(English("<a>Описание ошибки</a>"))},
        {"156", "1066", Link(English("<a>Ошибка загрузки!</a>"))},
        {"1034", "1053", Link(English("<a>Ошибка отправки данных!</a>"))},
        {"159", "1086", Link(English("<a>Ошибка!</a>"))},
    };
    for (const Expected& e : expected) {
        // The probe prints one text per line, with a line break shown as a backslash and "n"; the
        // two-line text of control 4 is brought to that form.
        const std::string text =
            QString::fromStdString(e.text).replace('\n', QStringLiteral("\\n")).toStdString();
        EXPECT_EQ(Find(shown, e.dialog, e.control), text) << e.dialog << " " << e.control;
    }
}

// Unlike Find, looks past the first match, as control "menu" does not single out one item.
bool Shows(const std::vector<ShownText>& shown, const std::string& dialog,
           const std::string& control, const std::string& text) {
    for (const ShownText& one : shown)
        if (one.dialog == dialog && one.control == control && one.text == text) return true;
    return false;
}

// Without a stored language every text is Russian: the few the utility keeps
// in English, and Qt's own texts and sizes, among them.
TEST(DialogTexts, WithoutALanguageQtsOwnTextsAreRussianToo) {
    // The empty string stores nothing; a stored "RUS" must give the same result.
    for (const std::wstring& language : {std::wstring(), std::wstring(L"RUS")}) {
        const std::vector<ShownText> shown = ShowDialogs(language);
        EXPECT_EQ(Find(shown, "138", "title"), "Настройки системы");
        EXPECT_EQ(Find(shown, "102", "1022"), "<a href=\"#\">Описание ошибки</a>");
        for (const char* control : {"lookInLabel", "fileNameLabel", "open", "cancel"}) {
            const std::string text = Find(shown, "qt", control);
            EXPECT_TRUE(HasCyrillic(text)) << control << ": " << text;
        }
        EXPECT_EQ(Find(shown, "CPrepareUsbDisk", "2"), "Отмена");
        EXPECT_EQ(Find(shown, "CServerParams", "2"), "Отмена");
        EXPECT_EQ(Find(shown, "151", "title"), "Сообщение об ошибке");
        EXPECT_EQ(Find(shown, "151", "1029"), "ОШИБКА!");
        EXPECT_TRUE(Shows(shown, "102", "menu", "&Выход"));
        // Just the number is compared; the unit after it is left out.
        EXPECT_EQ(Find(shown, "qt", "size").substr(0, 4), "3,00");  // the Russian decimal comma
        EXPECT_EQ(Find(shown, "qt", "folder"), "Папка");
        EXPECT_EQ(Find(shown, "qt", "date"), "18.12.2026 09:05");
    }
    // English chosen, they stay as they are.
    const std::vector<ShownText> english = ShowDialogs(L"ENG");
    EXPECT_EQ(Find(english, "CPrepareUsbDisk", "2"), "Cancel");
    EXPECT_TRUE(Shows(english, "102", "menu", "&Exit"));
    EXPECT_EQ(Find(english, "qt", "size").substr(0, 4), "3.00");
    EXPECT_EQ(Find(english, "qt", "folder"), "Folder");
}

}  // namespace
