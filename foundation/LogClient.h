// The log client: turns one log call into one XML record sent to the outside
// log collector, found by its title; when no collector takes the record, the
// event goes as one line into a local fallback file instead. Whether a level
// is logged at all is decided by the level settings, consulted first.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "foundation/Logger.h"
#include "platform/Clock.h"

namespace ZR480::Greyfin {

class CSettingsKeeper;

// The title the log collector serves.
inline constexpr const char* kCollectorTitle = "_grey_fin_EF195BD5-E33E-42a9-9625-E3989EE3CDE1";

// Results of sending a record.
inline constexpr int kSendAccepted = 0;     // the collector answered 1
inline constexpr int kSendNotAccepted = 1;  // another answer, refused, hung or too slow
inline constexpr int kSendNoCollector = 2;  // nobody serves the collector title

struct LogTimings {
    // Longest wait for the collector to take a record. A collector on this
    // machine answers at once; one that does not is stopped, hung or stuck on
    // its own output, and waiting longer would hold the program that logs.
    unsigned sendTimeoutMs = 250;
    // How long a collector that did not take a record is then left alone: the
    // records of that time go straight to the fallback file, without a wait.
    unsigned leaveAloneMs = 10000;
};

// Sends records to the collector.
class CBasicTransport {
public:
    explicit CBasicTransport(std::uint32_t parameter = 0) : parameter_(parameter) {}
    virtual ~CBasicTransport() = default;

    // kSendAccepted, kSendNotAccepted or kSendNoCollector.
    int Send(const char* text, int length, unsigned timeoutMs);

private:
    std::uint32_t parameter_;  // sent with every record
};

class CLogClient final : public ILogClient {
public:
    // suppressWatch (or the registry value "suppress_levels_monitoring_thread")
    // keeps the settings from being watched for changes.
    explicit CLogClient(bool suppressWatch, LogTimings timings = {});
    ~CLogClient() override;
    CLogClient(const CLogClient&) = delete;
    CLogClient& operator=(const CLogClient&) = delete;

    // Fallback files go into the folder `name` beside the program. Nothing is created yet.
    void SetLostLogsFolder(const wchar_t* name);
    // Fallback files go into `path`. Nothing is created yet.
    void SetLogFolder(const std::wstring& path);

    bool IsLevelEnabled(unsigned level) override;
    int WriteRecordV(bool isWarning, unsigned level, const unsigned char* data, int size,
                     const char* format, va_list args) override KELM_PRINTF(6, 0);

    // Today's fallback file name: "<module>_<yyyy.mm.dd>_<instance id>.log".
    std::wstring LogFileName() const;
    std::wstring Folder() const;

private:
    std::string _build_record(bool isWarning, unsigned level, const std::string& message,
                              const unsigned char* data, int size) const;
    // Sends the record unless the collector is being left alone; kSendAccepted
    // only when the collector took it.
    int _send(const std::string& record);
    void _write_fallback(bool isWarning, unsigned level, const std::string& message,
                         const unsigned char* data, int size);

    std::string moduleName_;
    std::unique_ptr<CSettingsKeeper> settings_;
    std::unique_ptr<CBasicTransport> transport_;
    std::wstring instanceId_;
    mutable std::mutex fileLock_;  // serialises fallback writes and guards the folder
    std::wstring folderName_;
    std::wstring folder_;
    std::uint32_t processId_;
    LogTimings timings_;
    std::atomic<platform::SteadyClock::time_point> leaveCollectorAloneUntil_{};
};

// printf-style formatting; a text longer than 32 MiB is cut there.
std::string FormatMessageV(const char* format, va_list args) KELM_PRINTF(1, 0);
// Local time as "yyyy.mm.dd hh:mm:ss.mmm"; the stream's fill stays '0'.
void WriteTimestamp(std::ostream& out);
// Escapes "&", "<", ">" and the double quote for an attribute value.
void EscapeXml(std::string& text);
std::string EscapeXml(const char* text);
// The dump block of a fallback line: a header line, then rows of 16 bytes in
// hex and as characters.
void WriteDump(std::ostream& out, const unsigned char* data, int length);
// The running program's file name with its ASCII letters lower-cased.
std::string GetModuleName();

// Points the client's fallback files at "logs" in the data folder, creating
// the data folder. Nothing happens for a null client.
void InitLogFolder(CLogClient* client);
// Empties the data folder's "logs" when its files add up to more than 10 MiB,
// keeping the folder and the crash reports there not yet handed on.
void PurgeLogFolder();

}  // namespace ZR480::Greyfin
