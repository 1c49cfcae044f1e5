/*
 * Runs the crash reporting steps of a start: earlier reports go to the log, old files are thinned
 * out, and the handler is armed. The order matters, because thinning out first could delete a
 * report that was never logged.
 */
#include "agent/crash/CrashReport.h"

#include <string>
#include <vector>

#include "foundation/FileUtils.h"
#include "foundation/Logger.h"
#include "platform/CrashHandler.h"

namespace Zuv::Service {

namespace {

void SendEarlierReports(const std::filesystem::path& logFolder) {
    for (const auto& report : platform::UnsentCrashReports(logFolder)) {
        std::vector<unsigned char> bytes;
        bool tooLarge = false;
        if (ZR480::Utilities::ReadFileBytes(report, bytes, kMaxCrashReportBytes, tooLarge)) {
            const std::string text(bytes.begin(), bytes.end());
            ZR480::Greyfin::Logger().Warning(
                0, "Zuv::Service::TopLevelExceptionFilter() - UNHANDLED EXCEPTION:\r\n%s",
                text.c_str());
        } else if (tooLarge) {
            ZR480::Greyfin::Logger().Warning(0,
                                             "Crash report %s is larger than %zu bytes; not sent",
                                             report.c_str(), kMaxCrashReportBytes);
        }
        // Reached on every path, also when the file could not be read, so that one bad file is not
        // tried again at each start.
        platform::MarkCrashReportSent(report);
    }
}

}  // namespace

bool InstallCrashReport(const std::filesystem::path& logFolder) {
    SendEarlierReports(logFolder);
    platform::KeepNewestCrashReports(logFolder, kKeptCrashReports);
    return platform::InstallCrashHandler(logFolder);
}

}  // namespace Zuv::Service
