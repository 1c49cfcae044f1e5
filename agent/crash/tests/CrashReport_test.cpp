/*
 * Runs the crash report start-up on a folder of prepared files and checks what reaches the log and
 * which files remain. LevelLog stands in as the process-wide logger and collects the warnings, and
 * Names lists the folder afterwards. A second run on the same folder shows that marking a report
 * as sent keeps it from being logged twice.
 */
#include "agent/crash/CrashReport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/Logger.h"
#include "platform/testing/TestSandbox.h"

namespace fs = std::filesystem;
using platform::testing::TestSandbox;

namespace {

// Installs itself as the logger for its own lifetime, so it must exist before the code under test
// runs. The destructor takes it out again, which leaves no pointer to a dead object.
class LevelLog final : public ZR480::Greyfin::ILogClient {
public:
    struct Record {
        unsigned level;
        std::string text;
    };
    LevelLog() { ZR480::Greyfin::SetLogger(this); }
    ~LevelLog() override { ZR480::Greyfin::SetLogger(nullptr); }
    bool IsLevelEnabled(unsigned) override { return true; }
    int WriteRecordV(bool isWarning, unsigned level, const unsigned char*, int, const char* format,
                     va_list args) override {
        // Twice the 1 MiB report limit, so the longest report that is sent still fits with its
        // heading.
        std::vector<char> text(1 << 21);
        std::vsnprintf(text.data(), text.size(), format, args);
        if (isWarning) warnings.push_back({level, text.data()});
        return 0;
    }
    std::vector<Record> warnings;
};

// Directory iteration has no fixed order, so the names are sorted before they are compared.
std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Four sent and three unsent files make seven. With five kept, days 1 and 2 go and days 3 to 7
// stay.
TEST(CrashReportTest, EarlierReportsGoToTheLogOnceAndOnlyTheNewestStay) {
    TestSandbox sandbox("agent-crash");
    const fs::path logs = sandbox.Path() / "logs";
    fs::create_directories(logs);
    for (int day = 1; day <= 4; ++day) {
        const std::string name = "crash-2026010" + std::to_string(day) + "-000000-1.sent.txt";
        std::ofstream(logs / name) << "old";
    }
    std::ofstream(logs / "crash-20260105-000000-1.txt") << "first\r\nreport";
    std::ofstream(logs / "crash-20260106-000000-1.txt") << "second report";
    // One byte over the limit, the smallest size that is refused.
    std::ofstream(logs / "crash-20260107-000000-1.txt")
        << std::string(Zuv::Service::kMaxCrashReportBytes + 1, 'x');
    std::ofstream(logs / "agent_2026.01.07_1.log") << "a log file stays";

    LevelLog log;
    ASSERT_TRUE(Zuv::Service::InstallCrashReport(logs));

    ASSERT_EQ(log.warnings.size(), 3u);
    const std::string head = "Zuv::Service::TopLevelExceptionFilter() - UNHANDLED EXCEPTION:\r\n";
    EXPECT_EQ(log.warnings[0].level, 0u);
    EXPECT_EQ(log.warnings[0].text, head + "first\r\nreport");
    EXPECT_EQ(log.warnings[1].text, head + "second report");
    EXPECT_EQ(log.warnings[2].level, 0u);
    EXPECT_NE(log.warnings[2].text.find("crash-20260107-000000-1.txt is larger than"),
              std::string::npos);

    EXPECT_EQ(Names(logs),
              (std::vector<std::string>{
                  "agent_2026.01.07_1.log", "crash-20260103-000000-1.sent.txt",
                  "crash-20260104-000000-1.sent.txt", "crash-20260105-000000-1.sent.txt",
                  "crash-20260106-000000-1.sent.txt", "crash-20260107-000000-1.sent.txt"}));

    // A second start finds nothing new to send.
    log.warnings.clear();
    ASSERT_TRUE(Zuv::Service::InstallCrashReport(logs));
    EXPECT_TRUE(log.warnings.empty());
}

}  // namespace
