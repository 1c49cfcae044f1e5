/*
 * Checks how a scan file becomes a scan_data record and then an XML document. The constructor
 * reads the bytes, judges the file by its name and size and takes the timestamp from the name;
 * BuildScanDataXml joins the result with a session. The fixture gives each test its own sandbox to
 * write files into, and WarningLog captures what the loader reports.
 */
#include "shared_messages/ScanFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "foundation/Logger.h"
#include "foundation/RegistryUtils.h"
#include "platform/testing/TestSandbox.h"
#include "shared_messages/AgentOptions.h"
#include "shared_messages/ScanDataXml.h"

using namespace Zuv::Service;
using platform::testing::TestSandbox;
namespace fs = std::filesystem;

namespace {

// Installs itself as the global logger while it lives and clears the logger afterwards, so it must
// exist before the load it observes, and two of them must not overlap.
class WarningLog final : public ZR480::Greyfin::ILogClient {
public:
    WarningLog() { ZR480::Greyfin::SetLogger(this); }
    ~WarningLog() override { ZR480::Greyfin::SetLogger(nullptr); }
    bool IsLevelEnabled(unsigned) override { return true; }
    int WriteRecordV(bool isWarning, unsigned, const unsigned char*, int, const char* format,
                     va_list args) override {
        char text[1024];
        std::vsnprintf(text, sizeof text, format, args);
        if (isWarning) warnings.emplace_back(text);
        return 0;
    }
    std::vector<std::string> warnings;
};

class ScanFileTest : public ::testing::Test {
protected:
    fs::path Write(const std::string& name, const std::string& bytes) {
        const fs::path file = sandbox_.Path() / name;
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }
    TestSandbox sandbox_{"scan-file", TestSandbox::UserFolders::Inside};
};

TEST_F(ScanFileTest, ReadsContentAndTheTimeInTheName) {
    // The explicit length keeps the final zero byte, which must reach the content like any other.
    const std::string bytes("\x0A\x1B\xFF\x00", 4);
    const scan_data scan(Write("AU_RUB_100_1997_A_0deg_Face_20240131090507045.sgcsd", bytes));
    ASSERT_TRUE(scan.valid);
    EXPECT_EQ(std::string(scan.content.begin(), scan.content.end()), bytes);
    // The 17 digits split as 2024 01 31 09 05 07 045. The third field of SystemTime has no digits
    // in the name and stays 0.
    EXPECT_EQ(scan.timestamp, (platform::SystemTime{2024, 1, 0, 31, 9, 5, 7, 45}));
}

TEST_F(ScanFileTest, NameDecidesValidity) {
    struct Case {
        const char* name;
        bool valid;
    };
    // There must be 17 characters before the final .sgcsd, but they need not be digits. The
    // extension may also occur in an earlier field, so a search from the front cannot stop at the
    // first match.
    const std::vector<Case> cases = {
        {"x_20240131090507045.sgcsd", true},
        {"AU_RUB_100_1997_x.sgcsd_0deg_Face_20240131090507045.sgcsd",
         true},                               // a field with the extension
        {"x_2024013109050704.sgcsd", false},  // 16 digits
        {"x_20240131090507045.bin", false},   // no ".sgcsd"
        {"20240131090507045.sgcsd", true},    // no "_": counted from before the name
        {"x_2024013109050704.sgcsd_1", false},
        {"x_abcdefghijklmnopq.sgcsd", true},  // fields that are not numbers stay 0
    };
    for (const auto& c : cases) EXPECT_EQ(scan_data(Write(c.name, "z")).valid, c.valid) << c.name;
    EXPECT_EQ(scan_data(Write("x_abcdefghijklmnopq.sgcsd", "z")).timestamp, platform::SystemTime{});

    const scan_data empty(Write("x_20240131090507045.sgcsd", ""));
    EXPECT_TRUE(empty.valid);
    EXPECT_TRUE(empty.content.empty());
    EXPECT_FALSE(scan_data(sandbox_.Path() / "x_20240131090507045_missing.sgcsd").valid);
}

TEST_F(ScanFileTest, FileOverTheLimitIsRefusedAndLogged) {
    WarningLog log;
    const fs::path file = Write("x_20240131090507045.sgcsd", std::string(100, 'a'));
    // The limit is inclusive: 100 bytes pass at 100 and are refused at 99. The accepted load logs
    // nothing, hence exactly one warning below.
    EXPECT_TRUE(scan_data(file, 100).valid);
    const scan_data refused(file, 99);
    EXPECT_FALSE(refused.valid);
    EXPECT_TRUE(refused.content.empty());
    ASSERT_EQ(log.warnings.size(), 1u);
    EXPECT_NE(log.warnings[0].find(file.string()), std::string::npos) << log.warnings[0];
    EXPECT_NE(log.warnings[0].find("limit of 99 bytes"), std::string::npos) << log.warnings[0];
}

TEST_F(ScanFileTest, LimitComesFromTheAgentSetting) {
    EXPECT_EQ(ScanFileSizeLimit(), 16u << 20);
    ASSERT_TRUE(ZR480::Utilities::RegWriteStringW(kAgentRegistryKey, L"MaxScanFileBytes", L"3",
                                                  ZR480::Utilities::RootKey::CurrentUser));
    EXPECT_EQ(ScanFileSizeLimit(), 3u);
    // Four bytes against a limit of 3 show that the constructor applies the setting itself when no
    // limit is passed.
    EXPECT_FALSE(scan_data(Write("x_20240131090507045.sgcsd", "abcd")).valid);
    // The setting must be a whole positive number: 12kB is not read as 12, and a rejected value
    // falls back to 16777216 bytes.
    for (const wchar_t* bad : {L"", L"0", L"12kB", L"-5"}) {
        ASSERT_TRUE(ZR480::Utilities::RegWriteStringW(kAgentRegistryKey, L"MaxScanFileBytes", bad,
                                                      ZR480::Utilities::RootKey::CurrentUser));
        EXPECT_EQ(ScanFileSizeLimit(), 16u << 20);
    }
}

TEST_F(ScanFileTest, ScanDataDocumentCarriesHexAndTheSession) {
    const scan_data scan(Write("AU_RUB_100_1997_A_0deg_Face_20240131090507045.sgcsd",
                               std::string("\x0A\x1B\xFF", 3)));
    session_data session;
    session.uin = L"1234567";
    session.description = L"a&b";
    // Bytes print as two uppercase digits each, so 0A keeps its zero. The session goes in without
    // its XML declaration, which may stand only at the start of a document.
    EXPECT_EQ(BuildScanDataXml(scan, session),
              "<ScanData>\n"
              "\t<timestamp>2024.01.31 09:05:07.045</timestamp>\n"
              "\t<content>0A1BFF</content>\n" +
                  session.ToXml(false) + "</ScanData>\n");
    // The first 90 characters reach exactly to the end of the opening SessionData tag. The year is
    // not padded, so an unset time starts with a single 0.
    EXPECT_EQ(BuildScanDataXml(scan_data(), session_data()).substr(0, 90),
              "<ScanData>\n\t<timestamp>0.00.00 00:00:00.000</timestamp>\n\t<content></content>\n"
              "<SessionData>");
}

}  // namespace
