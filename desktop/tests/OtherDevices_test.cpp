// The barcode reader and the other-devices dialog offscreen: key presses
// swallowed and turned into codes (also as X delivers them, with Shift held
// and under another layout), a product code selecting vendor and model, the
// keyboard given back however the dialog closes, the add request seen by the
// fake agent and its answer routed back.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>

#include "desktop/BarcodeReader.h"
#include "desktop/OtherDevicesDlg.h"
#include "desktop/UpdateCtrlDlg.h"
#include "desktop/tests/QtTestSupport.h"
#include "platform/testing/TestSandbox.h"
#include "shared_messages/AgentRequests.h"
#include "shared_messages/Notifications.h"
#include "tools/fake-agent/FakeAgent.h"

namespace {

using namespace NvxUpdate;
using kelm::tools::FakeAgent;
using platform::testing::TestSandbox;

TEST(BarcodeReader, KeysBecomeCodesAndNeverReachTheControls) {
    test_support::TestApplication();
    std::vector<std::string> codes;
    CBcrHidKeyboard reader([&](const std::string& code) { codes.push_back(code); }, nullptr);
    QLineEdit field;
    field.show();
    reader.ActivateRead();
    QTest::keyClicks(&field, "ab1P-9");
    QTest::keyClick(&field, Qt::Key_Return);
    QTest::keyClick(&field, Qt::Key_Shift);
    QTest::keyClick(&field, Qt::Key_A);
    QTest::keyClick(&field, Qt::Key_Shift);
    QTest::keyClick(&field, Qt::Key_1);
    QTest::keyClick(&field, Qt::Key_F1);   // no character
    QTest::keyClick(&field, Qt::Key_Tab);  // no character either
    QTest::keyClick(&field, Qt::Key_Enter);
    QTest::keyClick(&field, Qt::Key_Return);  // an empty code
    EXPECT_EQ(codes, (std::vector<std::string>{"AB1P-9", "A1", ""}));
    EXPECT_TRUE(field.text().isEmpty());

    reader.DeactivateRead();
    QTest::keyClicks(&field, "x");
    EXPECT_EQ(field.text(), "x");
    EXPECT_EQ(codes.size(), 3u);
}

// A key as X delivers it: Qt's key and text (what Shift and the layout made
// of the key), and the key's place (its XKB key code) and keysym.
struct XKey {
    int qtKey;
    const char* text;
    quint32 scanCode;
    quint32 keysym;
};
const XKey kShift{Qt::Key_Shift, "", 50, 0xffe1};
const XKey kReturn{Qt::Key_Return, "\r", 36, 0xff0d};

// Presses the keys in order, holding each, then lets them go in reverse.
void Chord(QWidget* target, const std::vector<XKey>& keys) {
    Qt::KeyboardModifiers held = Qt::NoModifier;
    for (const XKey& key : keys) {
        QKeyEvent press(QEvent::KeyPress, key.qtKey, held, key.scanCode, key.keysym, 0,
                        QString::fromUtf8(key.text));
        QApplication::sendEvent(target, &press);
        if (key.qtKey == Qt::Key_Shift) held |= Qt::ShiftModifier;
    }
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
        if (key->qtKey == Qt::Key_Shift) held &= ~Qt::ShiftModifier;
        QKeyEvent release(QEvent::KeyRelease, key->qtKey, held, key->scanCode, key->keysym, 0,
                          QString::fromUtf8(key->text));
        QApplication::sendEvent(target, &release);
    }
}

TEST(BarcodeReader, TheKeyCountsNotWhatShiftOrTheLayoutMakeOfIt) {
    test_support::TestApplication();
    struct Case {
        const char* name;
        std::vector<std::vector<XKey>> chords;
        std::string code;
    };
    const XKey digit1Shifted{Qt::Key_Exclam, "!", 10, 0x21};
    const XKey letterAShifted{Qt::Key_A, "A", 38, 0x41};
    const Case cases[] = {
        {"Shift held with 1", {{kShift, digit1Shifted}}, "1"},
        {"Shift held with 1 and 0",
         {{kShift, digit1Shifted, {Qt::Key_ParenRight, ")", 19, 0x29}}},
         "10"},
        {"Shift held with a", {{kShift, letterAShifted}}, "A"},
        {"a alone", {{{Qt::Key_A, "a", 38, 0x61}}}, "A"},
        {"Shift, then 1", {{kShift}, {{Qt::Key_1, "1", 10, 0x31}}}, "1"},
        {"p and 2 under a Cyrillic layout",
         {{{0x0417, "з", 33, 0x6da}}, {kShift, {Qt::Key_QuoteDbl, "\"", 11, 0x22}}},
         "P2"},
        {"a key outside the letters and digits", {{{Qt::Key_Minus, "-", 20, 0x2d}}}, "-"},
        // A.B/C,D;E typed by a US-layout reader while the Russian layout is on.
        {"punctuation under a Cyrillic layout",
         {{kShift, {0x0424, "Ф", 38, 0x6e6}},
          {{0x042e, "ю", 60, 0x6c0}},
          {kShift, {0x0418, "И", 56, 0x6e9}},
          {{Qt::Key_Period, ".", 61, 0x2e}},
          {kShift, {0x0421, "С", 54, 0x6f3}},
          {{0x0411, "б", 59, 0x6c2}},
          {kShift, {0x0412, "В", 40, 0x6f7}},
          {{0x0416, "ж", 47, 0x6d6}},
          {kShift, {0x0423, "У", 26, 0x6f5}}},
         "A.B/C,D;E"},
        {"every other printable key of the block",
         {{{0x0445, "х", 34, 0x6c8}},
          {{0x044a, "ъ", 35, 0x6df}},
          {{0x044d, "э", 48, 0x6dc}},
          {{0x0451, "ё", 49, 0x6a3}},
          {{Qt::Key_Backslash, "\\", 51, 0x5c}},
          {{Qt::Key_Equal, "=", 21, 0x3d}},
          {{Qt::Key_Space, " ", 65, 0x20}}},
         "[]'`\\= "},
    };
    for (const Case& c : cases) {
        std::vector<std::string> codes;
        CBcrHidKeyboard reader([&](const std::string& code) { codes.push_back(code); }, nullptr);
        QLineEdit field;
        field.show();
        reader.ActivateRead();
        for (const auto& chord : c.chords) Chord(&field, chord);
        Chord(&field, {kReturn});
        EXPECT_EQ(codes, std::vector<std::string>{c.code}) << c.name;
        EXPECT_TRUE(field.text().isEmpty()) << c.name;
    }
    // The keypad's Enter ends a code as well.
    std::vector<std::string> codes;
    CBcrHidKeyboard reader([&](const std::string& code) { codes.push_back(code); }, nullptr);
    QLineEdit field;
    reader.ActivateRead();
    Chord(&field, {{Qt::Key_7, "7", 16, 0x37}});
    Chord(&field, {{Qt::Key_Enter, "\r", 104, 0xff8d}});
    EXPECT_EQ(codes, std::vector<std::string>{"7"});
}

class OtherDevicesTest : public ::testing::Test, protected test_support::WithApplication {
protected:
    OtherDevicesTest()
        : dialog(
              link, prompts, [] { return error_report{}; }, sandbox.Path() / "data", nullptr,
              nullptr) {
        dialog.show();
    }

    void Scan(const char* code) {
        QTest::keyClicks(&dialog, code);
        QTest::keyClick(&dialog, Qt::Key_Return);
    }
    QComboBox* List(const char* id) { return dialog.findChild<QComboBox*>(id); }
    QLineEdit* Serial() { return dialog.findChild<QLineEdit*>("1083"); }

    TestSandbox sandbox{"otherdevices", TestSandbox::UserFolders::Inside};
    FakeAgent agent;
    test_support::RecordingPrompts prompts;
    CAgentLink link;
    COtherDevicesDlg dialog;
};

TEST_F(OtherDevicesTest, AProductCodeThenASerialInTurn) {
    // The dictionary file was made with the built-in text.
    EXPECT_TRUE(
        std::filesystem::exists(sandbox.Path() / "data" / "config" / "vendors_dictionary.xml"));
    EXPECT_EQ(dialog.ScanStep(), 0);
    dialog.OnStartScan();
    EXPECT_TRUE(dialog.Reader().IsActive());
    Scan("1487260615010");
    EXPECT_EQ(List("1082")->currentText(), "KELM");
    EXPECT_EQ(List("1091")->currentText(), "V615K1");
    EXPECT_EQ(dialog.ScanStep(), 2);
    Scan("sn0042");
    EXPECT_EQ(Serial()->text(), "SN0042");
    EXPECT_EQ(dialog.ScanStep(), 1);
    Scan("");  // an unknown (empty) code clears both choices
    EXPECT_EQ(List("1082")->currentIndex(), -1);
    EXPECT_EQ(List("1091")->currentIndex(), -1);
    dialog.OnStopScan();
    EXPECT_FALSE(dialog.Reader().IsActive());
    EXPECT_EQ(dialog.ScanStep(), 2);
}

// While the reader reads, a message box opened over its dialog still closes
// with Enter and with Escape; the reader goes on reading afterwards.
TEST_F(OtherDevicesTest, AMessageBoxOverTheReaderTakesItsKeys) {
    dialog.findChild<QAbstractButton*>("4")->click();
    ASSERT_TRUE(dialog.Reader().IsActive());
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
        QMessageBox box(QMessageBox::Warning, "NVX", "text", QMessageBox::Ok, &dialog);
        constexpr int kNotClosed = 99;
        QTimer::singleShot(0, &box, [&] { QTest::keyClick(&box, key); });
        QTimer::singleShot(5000, &box, [&] { box.done(kNotClosed); });
        EXPECT_NE(box.exec(), kNotClosed) << key;
    }
    Scan("1P123A45");
    EXPECT_EQ(List("1082")->currentText(), "Torvex");
}

// The reader takes every key while it scans (Escape too, so the dialog is
// closed with the mouse or by the main window): once closed, typed text
// reaches the utility's other windows again.
TEST_F(OtherDevicesTest, ClosingDuringAScanGivesTheKeyboardBack) {
    struct Way {
        const char* name;
        std::function<void(COtherDevicesDlg&)> close;
    };
    const Way ways[] = {
        {"its Close button", [](COtherDevicesDlg& d) { d.findChild<QPushButton*>("1")->click(); }},
        {"the close box", [](COtherDevicesDlg& d) { d.close(); }},
        {"the main window's exit", [](COtherDevicesDlg& d) { d.reject(); }},
    };
    for (const Way& way : ways) {
        dialog.show();
        dialog.OnStartScan();
        ASSERT_TRUE(dialog.Reader().IsActive()) << way.name;
        way.close(dialog);
        EXPECT_FALSE(dialog.isVisible()) << way.name;
        EXPECT_FALSE(dialog.Reader().IsActive()) << way.name;
        QLineEdit other;
        other.show();
        QTest::keyClicks(&other, "typed");
        EXPECT_EQ(other.text(), "typed") << way.name;
        dialog.show();
        EXPECT_TRUE(dialog.findChild<QPushButton*>("4")->isVisible()) << way.name;
        EXPECT_FALSE(dialog.findChild<QPushButton*>("5")->isVisible()) << way.name;
    }
}

TEST_F(OtherDevicesTest, AddChecksItsFieldsThenAsksTheAgent) {
    dialog.OnAddToServer();
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown.back().text, "Не указан производитель устройства");
    SelectByName(List("1082"), "Torvex");
    SelectByName(List("1091"), "Torvex150");
    Serial()->setText("   ");
    dialog.OnAddToServer();
    EXPECT_EQ(prompts.shown.back().text, "Не указан серийный номер устройства");
    Serial()->setText(" 2P123B9 ");
    dialog.OnAddToServer();
    EXPECT_EQ(prompts.shown.size(), 2u);
    EXPECT_EQ(agent.Requests().back(),
              Zuv::Service::BuildAddOtherDeviceRequest("Torvex150", "Torvex", "2P123B9"));

    dialog.OnAddResult(false);
    EXPECT_TRUE(dialog.findChild<QLabel*>("1086")->isVisible());
    dialog.OnAddResult(true);
    EXPECT_TRUE(dialog.findChild<QLabel*>("1084")->isVisible());
    EXPECT_FALSE(dialog.findChild<QLabel*>("1086")->isVisible());
    EXPECT_TRUE(Serial()->text().isEmpty());
    EXPECT_EQ(List("1091")->currentText(), "Torvex150");

    // Choosing a vendor narrows the models; choosing a model selects its vendor.
    SelectByName(List("1082"), "Torvex");
    emit List("1082")->activated(List("1082")->currentIndex());
    EXPECT_EQ(List("1091")->count(), 4);
    SelectByName(List("1082"), "");
    EXPECT_EQ(List("1082")->currentIndex(), -1);
    SelectByName(List("1091"), "Torvex175");
    emit List("1091")->activated(List("1091")->currentIndex());
    EXPECT_EQ(List("1082")->currentText(), "Torvex");
}

TEST(OtherDevicesRouting, TheAgentsAnswerReachesTheOpenDialogOnly) {
    test_support::TestApplication();
    TestSandbox sandbox("otherrouting", TestSandbox::UserFolders::Inside);
    FakeAgent agent;
    test_support::RecordingPrompts prompts;
    const CAgentLink link;
    CUpdateCtrlDlg main(link, prompts, true);
    main.Initialize();
    COtherDevicesDlg& other = main.OtherDevicesDialog();
    ASSERT_TRUE(FakeAgent::Notify(Zuv::Service::BuildAddOtherDeviceNotice({true, {}})));
    test_support::DrainEvents();
    EXPECT_FALSE(other.findChild<QLabel*>("1084")->isVisibleTo(&other));  // closed: nothing changes
    other.show();
    ASSERT_TRUE(FakeAgent::Notify(Zuv::Service::BuildAddOtherDeviceNotice({true, {}})));
    test_support::DrainEvents();
    EXPECT_TRUE(other.findChild<QLabel*>("1084")->isVisible());
}

}  // namespace
