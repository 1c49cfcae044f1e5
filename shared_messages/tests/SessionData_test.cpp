/*
 * Covers the session record from end to end: reading it from XML text or a file, validating it,
 * writing it back and deriving folder and file names from it. Many tests start from
 * CompleteSession, a record that passes Validate, and change a few fields, so a difference points
 * at those fields. Unreadable fields fall back to their defaults, and Load is what tells a refused
 * file from an empty record. The name tests check that field values cannot lead a path out of the
 * ScanData folder.
 */
#include "shared_messages/SessionData.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "foundation/TextUtils.h"
#include "foundation/XmlTextCheck.h"
#include "foundation/testing/NestedXml.h"
#include "platform/testing/TestSandbox.h"
#include "shared_messages/testing/SampleSession.h"

using namespace Zuv::Service;
using platform::testing::TestSandbox;
namespace fs = std::filesystem;

namespace {

session_data CompleteSession() {
    session_data session = Zuv::Service::testing::SampleSession(L"1234567");
    session.description = L"пачка 1";
    return session;
}

// Each message brings its own leading line break and closing semicolon, so Validate's result is a
// plain concatenation, and an empty result means that no check failed.
const std::wstring kMissingUin = L"\r\nНе указан серийный номер устройства;";
const std::wstring kMissingValidity = L"\r\nНе указано значение подлинности банкнот;";
const std::wstring kBadCurrency = L"\r\nКод валюты должен состоять из 3-ех символов;";
const std::wstring kBadNominal = L"\r\nНеверное значение номинала;";
const std::wstring kBadRelease = L"\r\nНеверное значение года выпуска;";
const std::wstring kBadVersion = L"\r\nВерсия должна состоять из одного символа;";
const std::wstring kMissingRotation = L"\r\nНе указано значение ориентации(разворот);";
const std::wstring kMissingOrientation = L"\r\nНе указано значение ориентации(сторона);";

TEST(SessionDataTest, UnsetRecordGivesEveryMessageInOrder) {
    // The order follows the fields of the written document; an unset timestamp or description
    // gives no message.
    EXPECT_EQ(session_data().Validate(), kMissingUin + kMissingValidity + kBadCurrency +
                                             kBadNominal + kBadRelease + kBadVersion +
                                             kMissingRotation + kMissingOrientation);
    // An empty or unparsable document leaves the defaults.
    EXPECT_EQ(session_data::Parse(""), session_data());
    EXPECT_EQ(session_data::Parse("not XML at all"), session_data());
    EXPECT_EQ(CompleteSession().Validate(), L"");
}

TEST(SessionDataTest, EachBadFieldAddsExactlyItsMessage) {
    struct Case {
        const char* name;
        void (*spoil)(session_data&);
        std::wstring message;
    };
    // In the three coded fields 2 means unset and is reported. Lengths are exact: a currency of
    // two or four letters fails, and so does a version of no letters or two.
    const std::vector<Case> cases = {
        {"two-letter currency", [](session_data& s) { s.currency = L"RU"; }, kBadCurrency},
        {"four-letter currency", [](session_data& s) { s.currency = L"RUBL"; }, kBadCurrency},
        {"release 10000", [](session_data& s) { s.release = 10000; }, kBadRelease},
        {"release 0", [](session_data& s) { s.release = 0; }, kBadRelease},
        {"empty release version", [](session_data& s) { s.release_version = L""; }, kBadVersion},
        {"long release version", [](session_data& s) { s.release_version = L"AB"; }, kBadVersion},
        {"unset validity", [](session_data& s) { s.validity = 2; }, kMissingValidity},
        {"unset rotation", [](session_data& s) { s.rotation_angle = 2; }, kMissingRotation},
        {"unset orientation", [](session_data& s) { s.orientation = 2; }, kMissingOrientation},
        {"no nominal", [](session_data& s) { s.nominal = 0; }, kBadNominal},
        {"no uin", [](session_data& s) { s.uin.clear(); }, kMissingUin},
        // A code outside the tables is not "unset": it passes and is written as UNK.
        {"unknown validity code", [](session_data& s) { s.validity = 7; }, L""},
    };
    for (const auto& c : cases) {
        session_data session = CompleteSession();
        c.spoil(session);
        EXPECT_EQ(session.Validate(), c.message) << c.name;
    }
}

TEST(SessionDataTest, PrintsTheFixedDocument) {
    session_data session = CompleteSession();
    session.description = L"a < b & c > d";
    // The timestamp is written without milliseconds, and the flag passed to ToXml only decides
    // whether the declaration line comes first.
    const std::string body =
        "<SessionData>\n"
        "\t<uin>1234567</uin>\n"
        "\t<timestamp>2024.01.31 09:05:07</timestamp>\n"
        "\t<validity>AU</validity>\n"
        "\t<currency>RUB</currency>\n"
        "\t<nominal>100</nominal>\n"
        "\t<release>1997</release>\n"
        "\t<release_version>A</release_version>\n"
        "\t<rotation_angle>0deg</rotation_angle>\n"
        "\t<orientation>Face</orientation>\n"
        "\t<description>a &lt; b &amp; c &gt; d</description>\n"
        "</SessionData>\n";
    EXPECT_EQ(session.ToXml(false), body);
    EXPECT_EQ(session.ToXml(true), "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n" + body);
}

TEST(SessionDataTest, DocumentReadsBackUnchanged) {
    session_data session = CompleteSession();
    // Code 1 differs from the sample's 0 and from the unset 2, so equality after the trip proves
    // that the names were both written and read.
    session.validity = 1;
    session.rotation_angle = 1;
    session.orientation = 1;
    session.uin = L"NVX-001-00000042";
    // The text holds an entity of its own, which has to be escaped a second time; otherwise it
    // would read back as a bare ampersand.
    session.description = L"<tag> & &amp; 'x' \"y\" — ёлка";
    EXPECT_EQ(session_data::Parse(session.ToXml(true)), session);
    EXPECT_EQ(session_data::Parse(session.ToXml(false)), session);
}

TEST(SessionDataTest, CodesReadByExactNameAndWrittenBack) {
    struct Case {
        const char* text;
        int code;
        const char* written;
    };
    // Matching is case-sensitive, so au and Au give 2, which is written as UNK. A document with an
    // unknown name therefore loses that name when it is read and written back.
    const std::vector<Case> validity = {
        {"AU", 0, "AU"}, {"CF", 1, "CF"}, {"au", 2, "UNK"}, {"", 2, "UNK"}, {"Au", 2, "UNK"}};
    for (const auto& c : validity) {
        const session_data session = session_data::Parse(std::string("<SessionData><validity>") +
                                                         c.text + "</validity></SessionData>");
        EXPECT_EQ(session.validity, c.text[0] ? c.code : 2) << c.text;
        EXPECT_EQ(ValidityName(session.validity), c.written) << c.text;
    }
    EXPECT_EQ(session_data::Parse("<s><rotation_angle>180deg</rotation_angle>"
                                  "<orientation>Back</orientation></s>")
                  .rotation_angle,
              1);
    EXPECT_EQ(CodeOfName(OrientationNames, "Back"), 1);
    EXPECT_EQ(CodeOfName(RotationAngleNames, "0DEG"), 2);
    EXPECT_EQ(RotationAngleName(-1), "UNK");
    EXPECT_EQ(OrientationName(0), "Face");
}

TEST(SessionDataTest, TimestampReadsShortFieldsAndWritesThemPadded) {
    struct Case {
        const char* text;
        SystemTime expected;
    };
    // Fields are read from left to right with no fixed width. 70000 does not fit in 16 bits and
    // would wrap to 4464, a plausible year; it gives 0 instead and, like an unreadable month, ends
    // the reading.
    const std::vector<Case> cases = {
        {"2024.1.5 3:4:5", {2024, 1, 0, 5, 3, 4, 5, 0}},
        {"2024.01.31 09:05:07", {2024, 1, 0, 31, 9, 5, 7, 0}},
        // The first field that cannot be read stays 0 and ends the reading.
        {"2024.x.5 3:4:5", {2024, 0, 0, 0, 0, 0, 0, 0}},
        {"2024.1", {2024, 1, 0, 0, 0, 0, 0, 0}},
        // A number too large for its field does not wrap into range.
        {"70000.1.5 3:4:5", {0, 0, 0, 0, 0, 0, 0, 0}},
        {"2024.1.5 3:4:65536", {2024, 1, 0, 5, 3, 4, 0, 0}},
        {"", {}},
    };
    for (const auto& c : cases) {
        const session_data session = session_data::Parse(std::string("<SessionData><timestamp>") +
                                                         c.text + "</timestamp></SessionData>");
        EXPECT_EQ(session.timestamp, c.expected) << c.text;
    }
    const session_data read =
        session_data::Parse("<SessionData><timestamp>2024.1.5 3:4:5</timestamp></SessionData>");
    EXPECT_NE(read.ToXml(false).find("\t<timestamp>2024.01.05 03:04:05</timestamp>\n"),
              std::string::npos);
}

TEST(SessionDataTest, NumbersOutOfRangeReadAsZero) {
    struct Case {
        const char* nominal;
        std::uint32_t expectedNominal;
        const char* release;
        std::uint16_t expectedRelease;
    };
    // Leading blanks and trailing text are accepted, so 50 rub gives 50. Narrowed to 32 bits,
    // 4294967297 would become 1 and -1 would become the largest value; both read as 0, while the
    // largest value itself is kept.
    const std::vector<Case> cases = {
        {"100", 100, "1997", 1997},
        {" 50 rub", 50, "2001a", 2001},
        {"abc", 0, "x", 0},
        {"4294967295", 4294967295u, "65535", 65535},
        // These would wrap into a valid-looking value when narrowed.
        {"4294967297", 0, "70000", 0},
        {"-1", 0, "-1", 0},
        {"99999999999999999999999", 0, "99999999999999999999", 0},
    };
    for (const auto& c : cases) {
        const session_data session =
            session_data::Parse(std::string("<SessionData><nominal>") + c.nominal +
                                "</nominal><release>" + c.release + "</release></SessionData>");
        EXPECT_EQ(session.nominal, c.expectedNominal) << c.nominal;
        EXPECT_EQ(session.release, c.expectedRelease) << c.release;
    }
    session_data wrapped = CompleteSession();
    wrapped.release = session_data::Parse("<s><release>70000</release></s>").release;
    EXPECT_EQ(wrapped.Validate(), kBadRelease);
}

TEST(SessionDataTest, FieldIsReadOnlyFromTextFirstChild) {
    // The root name is not checked. In the first uin the first child is an element, so the text 12
    // after it is not taken, and the second uin is not consulted as a replacement. The description
    // ends at its inner element.
    const session_data session = session_data::Parse(
        "<Anything><currency></currency><uin><b/>12</uin><uin>second</uin>"
        "<description>one<b/>two</description><nominal>5</nominal></Anything>");
    EXPECT_EQ(session.currency, L"");
    EXPECT_EQ(session.uin, L"");  // only the first uin element counts
    EXPECT_EQ(session.description, L"one");
    EXPECT_EQ(session.nominal, 5u);
}

TEST(SessionDataTest, LoadsFromFileOrGivesDefaults) {
    TestSandbox sandbox("session-data");
    const fs::path file = sandbox.Path() / "SessionData.xml";
    std::ofstream(file, std::ios::binary) << CompleteSession().ToXml(true);
    EXPECT_EQ(session_data(file), CompleteSession());

    std::ofstream(file, std::ios::binary | std::ios::trunc) << "";
    const session_data empty(file);
    EXPECT_EQ(empty, session_data());
    EXPECT_EQ(empty.Validate().substr(0, kMissingUin.size()), kMissingUin);
    EXPECT_EQ(session_data(sandbox.Path() / "missing.xml"), session_data());
}

using ZR480::Utilities::testing::NestedXml;

// A session file lies in the user's data folder, where any program of the
// user may put one; the agent reads it on a thread of its own.
TEST(SessionDataTest, LoadsOnlyAFileWithinItsSizeAndNestingLimits) {
    TestSandbox sandbox("session-data");
    const fs::path file = sandbox.Path() / "SessionData.xml";
    const std::string document = CompleteSession().ToXml(true);
    // Line breaks after the closing tag bring the file to exactly kMaxSessionFileBytes and leave
    // the XML well formed, so that only the size decides. The sample document must be shorter than
    // the limit, or the subtraction would wrap.
    const std::string atLimit =
        document + std::string(kMaxSessionFileBytes - document.size(), '\n');
    // A field after the nested elements shows the document was read past them.
    const std::string nestedEnd = "<description>x</description></SessionData>\n";
    // Cut before the description with the root still open, so that nested elements and a new
    // ending can follow.
    const std::string opening = document.substr(0, document.find("\t<description>"));
    // Marks the rows that Load must refuse. It works only while no accepted row expects the same
    // description.
    const std::wstring kNotLoaded;
    // The root counts as a level, so kMaxXmlNesting - 1 nested elements reach the limit and
    // kMaxXmlNesting exceed it. At 40000 levels a reader that recursed once per level could run
    // out of stack on its thread.
    const struct {
        const char* what;
        std::string text;
        std::wstring description;
    } cases[] = {
        {"as large as the limit", atLimit, CompleteSession().description},
        {"a byte larger", atLimit + "\n", kNotLoaded},
        {"nested to the limit",
         opening + NestedXml(ZR480::Utilities::kMaxXmlNesting - 1) + nestedEnd, L"x"},
        {"a level deeper", opening + NestedXml(ZR480::Utilities::kMaxXmlNesting) + nestedEnd,
         kNotLoaded},
        {"40000 levels", opening + NestedXml(40000) + nestedEnd, kNotLoaded},
    };
    for (const auto& c : cases) {
        // Binary mode keeps each line break one byte long, on which the exact file size rests.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
        const std::optional<session_data> loaded = session_data::Load(file);
        ASSERT_EQ(loaded.has_value(), c.description != kNotLoaded) << c.what;
        if (loaded) {
            EXPECT_EQ(loaded->uin, CompleteSession().uin) << c.what;
            EXPECT_EQ(loaded->description, c.description) << c.what;
        }
        EXPECT_EQ(session_data(file), loaded.value_or(session_data())) << c.what;
    }
}

TEST(SessionDataTest, FolderAndScanFileNames) {
    const session_data session = CompleteSession();
    EXPECT_EQ(session.GetFolderName(), L"1234567_20240131090507");
    const SystemTime now{2024, 1, 3, 31, 9, 5, 7, 45};
    // The file name takes the time passed in, with its milliseconds, whereas the folder name above
    // takes the session's own timestamp to the second. The 3 in the third field of now does not
    // appear in the name.
    EXPECT_EQ(session.MakeScanFileName(now),
              L"AU_RUB_100_1997_A_0deg_Face_20240131090507045.sgcsd");

    session_data unset;
    // Empty fields keep their separators, so the others hold their positions: the double
    // underscores mark the missing currency and version.
    EXPECT_EQ(unset.MakeScanFileName(now), L"UNK__0_0__UNK_UNK_20240131090507045.sgcsd");
    // An unpadded year of 0 and five two-digit fields make the eleven zeros.
    EXPECT_EQ(unset.GetFolderName(), L"_00000000000");

    const std::wstring taken = session.MakeScanFileName();
    EXPECT_EQ(taken.substr(0, 28), L"AU_RUB_100_1997_A_0deg_Face_");
    // Only the length of the time is checked, as its digits depend on the clock: 28 for the
    // prefix, 17 for the digits and 6 for the extension.
    EXPECT_EQ(taken.size(), 28u + 17u + 6u);
}

TEST(SessionDataTest, NamesFromOutsideStayInsideScanData) {
    TestSandbox sandbox("session-names");
    const fs::path scanData = sandbox.Path() / "ScanData";
    for (const wchar_t* uin : {L"../x", L"a/b", L"..", L"/etc/passwd", L"a\\..\\b", L"x\ny"}) {
        session_data session = CompleteSession();
        // The uin goes into the folder name, the currency and the version into the file name, so
        // both parts of the path are tried.
        session.uin = uin;
        session.currency = L"../";
        session.release_version = L"/";
        const auto folder = SessionFolderPath(scanData, session);
        ASSERT_TRUE(folder) << ZR480::Utilities::ToUtf8(uin);
        EXPECT_EQ(folder->parent_path(), scanData) << folder->string();
        const auto file = DirectChildPath(*folder, session.MakeScanFileName());
        ASSERT_TRUE(file);
        EXPECT_EQ(file->parent_path(), *folder) << file->string();
        EXPECT_EQ(file->filename().string().find('/'), std::string::npos);
    }
    EXPECT_EQ(SafeFileNamePart(L"a/b"), L"a_b");
    EXPECT_EQ(SafeFileNamePart(L"NVX-001-00000042"), L"NVX-001-00000042");
    // SafeFileNamePart repairs a name, while DirectChildPath refuses one that is not a single
    // plain component, so text from outside has to be cleaned before it is passed here.
    for (const wchar_t* name : {L"", L".", L"..", L"a/b", L"a\\b", L"../x"})
        EXPECT_FALSE(DirectChildPath(scanData, name)) << ZR480::Utilities::ToUtf8(name);
    EXPECT_EQ(DirectChildPath(scanData, L"x_1"), scanData / "x_1");
}

TEST(SessionDataTest, ScanDataLiesInTheDataFolder) {
    TestSandbox sandbox("session-data-folder", TestSandbox::UserFolders::Inside);
    // With the user folders inside the sandbox, the data folder resolves below it and not in the
    // real profile of whoever runs the tests.
    EXPECT_EQ(ScanDataFolder(), sandbox.Path() / "data" / "ScanData");
}

}  // namespace
