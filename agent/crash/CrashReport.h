// The agent's crash report. The platform's crash handler writes a report into
// a crash file of the log folder when the agent fails; the next start hands
// every such report to the log collector, where the agent's other records go.
#pragma once

#include <cstddef>
#include <filesystem>

namespace Zuv::Service {

// How many crash files (sent or not) stay in the log folder.
inline constexpr std::size_t kKeptCrashReports = 5;
// A crash file larger than this is not one the handler wrote; it is not sent.
inline constexpr std::size_t kMaxCrashReportBytes = 1 << 20;

// Called once at the start of the agent, after its log client is installed:
// logs each report an earlier run left in `logFolder` as a level-0 warning
// "Zuv::Service::TopLevelExceptionFilter() - UNHANDLED EXCEPTION:\r\n<report>",
// oldest first, and marks it sent; keeps the newest kKeptCrashReports crash
// files; then installs the crash handler for this run. False when the
// handler cannot be installed.
bool InstallCrashReport(const std::filesystem::path& logFolder);

}  // namespace Zuv::Service
