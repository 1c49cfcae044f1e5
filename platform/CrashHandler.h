// The process's last word when it fails: a fault signal (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGABRT) or an exception that nothing caught writes a plain
// text report (what happened, where, the thread, the system, the stack and the
// loaded modules) into a new crash file and to stderr, and the process then
// ends by its signal as it would have without the handler. The report is built
// with async-signal-safe calls only, so a fault inside malloc or while any lock
// is held still gets its report. The next start of the program hands the file on.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

namespace platform {

// Installs the handlers for the whole process, with the calling thread's
// alternate signal stack and stack bounds; reports go into `crashFolder`
// (created when missing) as "crash-<UTC yyyyMMdd-HHmmss>-<pid>.txt", mode
// 0600, never replacing a file. Call once, early, from the main thread.
// False when the folder cannot be made or its path is too long.
bool InstallCrashHandler(const std::filesystem::path& crashFolder);

// Held by every other thread for its whole life, from its first line: gives
// the thread an alternate signal stack (so that even its stack overflow is
// reported) and records its stack bounds for the report's stack dump. A
// thread without one is still reported, with its stack's mapping as bounds.
class CrashHandlerThread {
public:
    CrashHandlerThread();
    ~CrashHandlerThread();
    CrashHandlerThread(const CrashHandlerThread&) = delete;
    CrashHandlerThread& operator=(const CrashHandlerThread&) = delete;

private:
    void* altStack_ = nullptr;
    int slot_ = -1;
};

// Crash reports of earlier runs not yet handed on, oldest first.
std::vector<std::filesystem::path> UnsentCrashReports(const std::filesystem::path& crashFolder);
// Marks a report as handed on ("crash-....txt" becomes "crash-....sent.txt").
bool MarkCrashReportSent(const std::filesystem::path& report);
// Deletes every crash file but the newest `keep`, sent or not.
void KeepNewestCrashReports(const std::filesystem::path& crashFolder, std::size_t keep);

}  // namespace platform
