// A window's texts through the translation library with a small language
// database: nothing changes while no language is selected; with one, titles,
// control texts and menu items are replaced ("&" marks handled).
#include "desktop/Translation.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>

#include "desktop/tests/QtTestSupport.h"
#include "lingbox/Lingbox.h"
#include "platform/testing/TestSandbox.h"
#include "update/sqlite/CppSQLite3.h"

namespace {

using namespace NvxUpdate;
using Localization::CLingbox;
using platform::testing::TestSandbox;

class TranslationTest : public ::testing::Test, protected test_support::WithApplication {
protected:
    TranslationTest() : sandbox("translation") {
        test_support::TestApplication();
        CLingbox::Instance().CleanUp();
        CLingbox::Instance().SetTranslateOn(false);
        title = new QLabel("Модель", &dialog);
        button = new QPushButton("Обновить все", &dialog);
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

    void SelectTestLanguage() {
        const auto path = sandbox.Path() / "lang.db";
        CppSQLite3DB db;
        db.Open(path.c_str());
        db.ExecDML("CREATE TABLE \"TST\" (source TEXT, destination TEXT)");
        const char* pairs[][2] = {{"Модель", "Model"},       {"Обновить все", "Update all"},
                                  {"Настройки", "Settings"}, {"Показать", "Show"},
                                  {"Ещё", "More"},           {"Выход", "Exit"}};
        for (const auto& pair : pairs)
            db.ExecDML("INSERT INTO \"TST\" VALUES (?, ?)", CppSQLite3Values{pair[0], pair[1]});
        CLingbox::Instance().SetTranslateOn(true);
        CLingbox::Instance().SelectLanguage(
            Localization::LANGUAGE_INFO("TST", "Test", path.wstring().c_str()));
    }

    TestSandbox sandbox;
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
    EXPECT_FALSE(TranslateWindow(nullptr));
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
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items[0]->text(), "&Show");
    EXPECT_TRUE(items[1]->isSeparator());
    EXPECT_EQ(items[2]->text(), "&More");
    EXPECT_EQ(items[2]->menu()->actions()[0]->text(), "&Exit");
}

}  // namespace
