// The log client: record format, transport to the collector, fallback files.
#include "foundation/LogClient.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <random>
#include <sstream>

#include "foundation/DataFolder.h"
#include "foundation/FileUtils.h"
#include "foundation/HexUtils.h"
#include "foundation/RegistryUtils.h"
#include "foundation/SettingsKeeper.h"
#include "foundation/TextUtils.h"
#include "platform/AppendFile.h"
#include "platform/CrashHandler.h"
#include "platform/Endpoint.h"
#include "platform/RuntimeDir.h"

namespace ZR480::Greyfin {

namespace fs = std::filesystem;
using ZR480::Utilities::FromUtf8;
using ZR480::Utilities::ToUtf8;

namespace {

// Formatting buffers grow 1 KiB, 2 KiB, 8 KiB, 128 KiB and 32 MiB; the last is the cap.
constexpr std::array<std::size_t, 5> kFormatSizes = {1024, 2048, 8192, 131072, 33554432};
// Ten MiB, compared with a strict "greater than": a folder holding exactly this much is left
// alone.
constexpr std::uint64_t kLogFolderLimit = 0xA00000;
// Counted in bytes of UTF-8, not in characters.
constexpr std::size_t kModuleNameLimit = 260;

struct LocalTime {
    std::tm fields{};
    int milliseconds = 0;
};

// Both parts come from one clock reading, so the milliseconds belong to the second shown.
// 1700000000123 ms since the epoch gives 123.
LocalTime Now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    LocalTime local;
    localtime_r(&seconds, &local.fields);
    local.milliseconds = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000);
    return local;
}

// Ten hex digits that keep the fallback files of different processes apart when module name and
// date agree. The id is made once per client, so a client goes on appending to its own file of the
// day.
std::wstring MakeInstanceId() {
    static constexpr wchar_t kDigits[] = L"0123456789abcdef";
    std::random_device seed;
    std::mt19937 generator(seed());
    std::wstring id;
    for (int i = 0; i < 10; ++i) id += kDigits[generator() % 16];
    return id;
}

// The read's result can be ignored: RegReadStringA clears the text first, so a missing value
// reaches ParseBool as an empty string.
bool SuppressWatchFromRegistry() {
    std::string text;
    ZR480::Utilities::RegReadStringA(kGreyfinSettingsKey, "suppress_levels_monitoring_thread", text,
                                     ZR480::Utilities::RootKey::LocalMachine);
    return ZR480::Utilities::ParseBool(text, false, false);
}

// The last way out for fallback lines: a "Kelm LLC" folder in the user's data
// home, or in the temporary-files folder when there is none. The folder must be
// a real folder of this user closed to everyone else, since the temporary
// folder is shared with other users who could plant a link or a file there.
fs::path LastResortFolder() {
    fs::path base = DataHome();
    if (base.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        // An unset and an empty TMPDIR are treated alike.
        base = tmp && *tmp ? tmp : "/tmp";
    }
    fs::path folder = base / "Kelm LLC";
    try {
        platform::EnsurePrivateDir(folder);
    } catch (const std::exception&) {
        // An empty path tells _write_fallback that no folder is left to try.
        return {};
    }
    return folder;
}

// Empties the log folder. The folder itself stays, since the crash handler
// of the running program writes its report there; so do the crash reports of
// earlier runs not yet handed on: the start that purges is the one that reads them.
void EmptyLogFolder(const fs::path& logs,
                    const std::vector<ZR480::Utilities::FindRecord>& entries) {
    // The entries below are compared with these as full paths, so both must be built from the same
    // `logs` path.
    const std::vector<fs::path> unsent = platform::UnsentCrashReports(logs);
    for (const auto& entry : entries) {
        const fs::path path = logs / entry.name;
        if (std::find(unsent.begin(), unsent.end(), path) != unsent.end()) continue;
        if (entry.isFolder) {
            ZR480::Utilities::DeleteFolderTree(path);
        } else {
            // Taking the error code keeps a file that cannot be removed from throwing and ending
            // the loop.
            std::error_code error;
            fs::remove(path, error);
        }
    }
}

}  // namespace

int CBasicTransport::Send(const char* text, int length, unsigned timeoutMs) {
    if (length < 0) length = 0;
    const platform::SendResult result = platform::SendToEndpoint(
        kCollectorTitle, platform::kCopyDataMessage, parameter_,
        {reinterpret_cast<const std::uint8_t*>(text), static_cast<std::size_t>(length)},
        platform::Milliseconds(timeoutMs));
    // An absent collector is reported apart from an unwilling one, because _send starts its quiet
    // period only for the latter.
    switch (result.status) {
        case platform::SendResult::Status::NoEndpoint:
            return kSendNoCollector;
        case platform::SendResult::Status::Answered:
            return result.answer == 1 ? kSendAccepted : kSendNotAccepted;
        case platform::SendResult::Status::NoAnswer:
            break;
    }
    return kSendNotAccepted;
}

// Either source is enough to suppress the watch. The registry is read even when the argument is
// already true, as it stands first in the condition.
CLogClient::CLogClient(bool suppressWatch, LogTimings timings)
    : moduleName_(GetModuleName()),
      settings_(std::make_unique<CSettingsKeeper>(SuppressWatchFromRegistry() || suppressWatch)),
      transport_(std::make_unique<CBasicTransport>(0)),
      instanceId_(MakeInstanceId()),
      processId_(platform::CurrentProcessId()),
      timings_(timings) {
    // This folder serves until InitLogFolder or another caller names a different one.
    SetLostLogsFolder(L"lostlogs");
}

// Defined here, not in the header, because unique_ptr needs the complete CSettingsKeeper to
// destroy it.
CLogClient::~CLogClient() = default;

// A null or empty name leaves folderName_ empty, which _write_fallback takes as "write beside the
// program".
void CLogClient::SetLostLogsFolder(const wchar_t* name) {
    std::lock_guard lock(fileLock_);
    folderName_ = name ? name : L"";
    folder_ =
        FromUtf8((fs::path(ZR480::Utilities::ModuleDirectoryA()) / ToUtf8(folderName_)).string());
}

// folder_ carries the whole path; of folderName_, _write_fallback only asks whether it is empty.
// "/data/logs" gives "logs".
void CLogClient::SetLogFolder(const std::wstring& path) {
    std::lock_guard lock(fileLock_);
    folder_ = path;
    const std::size_t slash = path.rfind(L'/');
    if (slash != std::wstring::npos) folderName_ = path.substr(slash + 1);
}

// Returns a copy made under the lock, since another thread may be changing the folder.
std::wstring CLogClient::Folder() const {
    std::lock_guard lock(fileLock_);
    return folder_;
}

bool CLogClient::IsLevelEnabled(unsigned level) { return settings_->IsLevelEnabled(level); }

// The arguments are formatted once and the text serves both the record and the fallback line. The
// level is not checked here; Trace, Warning and Dump do that before calling. The result is the
// transport's, even when the fallback took the line.
int CLogClient::WriteRecordV(bool isWarning, unsigned level, const unsigned char* data, int size,
                             const char* format, va_list args) {
    // After this a non-zero size implies non-null data, which the later size tests rely on.
    if (!data || size < 0) size = 0;
    const std::string message = FormatMessageV(format, args);
    const int result = _send(_build_record(isWarning, level, message, data, size));
    if (result != kSendAccepted) _write_fallback(isWarning, level, message, data, size);
    return result;
}

int CLogClient::_send(const std::string& record) {
    // During the quiet period the transport is not touched, and this result sends the caller
    // straight to the fallback file.
    if (platform::SteadyNow() < leaveCollectorAloneUntil_.load()) return kSendNotAccepted;
    const int result =
        transport_->Send(record.data(), static_cast<int>(record.size()), timings_.sendTimeoutMs);
    // kSendNoCollector does not start the quiet period, so a collector that appears later gets the
    // next record. With the default timings, a record may wait 250 ms, and the following 10
    // seconds of records then cost no wait. The period counts from the end of the failed send.
    if (result == kSendNotAccepted) {
        leaveCollectorAloneUntil_ =
            platform::SteadyNow() + std::chrono::milliseconds(timings_.leaveAloneMs);
    }
    return result;
}

// Only the message and the module name can hold characters that would break an attribute; the
// other values are numbers, hex digits or the timestamp, and go in as they are.
std::string CLogClient::_build_record(bool isWarning, unsigned level, const std::string& message,
                                      const unsigned char* data, int size) const {
    std::string escapedMessage = message;
    EscapeXml(escapedMessage);
    std::ostringstream record;
    record << "<command id=\"" << (isWarning ? "Warning" : "Trace") << "\">\r\n";
    record << "\t<module val=\"" << EscapeXml(moduleName_.c_str()) << "\" />\r\n";
    record << "\t<level val=\"" << level << "\" />\r\n";
    record << "\t<message val=\"" << escapedMessage << "\" />\r\n";
    record << "\t<timestamp val=\"";
    WriteTimestamp(record);
    record << "\" />\r\n";
    if (size != 0) {
        record << "\t<dump val=\""
               << ZR480::Utilities::BytesToHex(data, static_cast<std::size_t>(size), false)
               << "\" />\r\n";
    }
    record << "\t<thread id=\"" << platform::CurrentThreadId() << "\" />\r\n";
    record << "\t<process id=\"" << processId_ << "\" />\r\n";
    record << "</command>";
    return record.str();
}

// The date is taken afresh on each call, so the first line after midnight opens a new file. Module
// "app" on 5 March 2024 gives "app_2024.03.05_" followed by the instance id and ".log".
std::wstring CLogClient::LogFileName() const {
    const LocalTime now = Now();
    char date[32];
    std::snprintf(date, sizeof date, "%04d.%02d.%02d", now.fields.tm_year + 1900,
                  now.fields.tm_mon + 1, now.fields.tm_mday);
    return FromUtf8(moduleName_) + L"_" + FromUtf8(date) + L"_" + instanceId_ + L".log";
}

void CLogClient::_write_fallback(bool isWarning, unsigned level, const std::string& message,
                                 const unsigned char* data, int size) {
    // The line is put together before the lock is taken, so threads wait for each other only
    // around the file work. The message goes in unescaped, unlike in the record.
    std::ostringstream line;
    WriteTimestamp(line);
    line << '\x9B' << (isWarning ? " W; " : " T; ") << "L=" << level
         << "; [tid=" << platform::CurrentThreadId() << "; pid=" << processId_ << "]; " << message
         << "\r\n";
    if (size != 0) WriteDump(line, data, size);

    // Held from the choice of folder to the end of the write, so folder_ cannot change midway and
    // dumps of several threads do not mix. Folder() takes the same non-recursive mutex and must
    // not be called from here.
    std::lock_guard lock(fileLock_);
    const fs::path name = ToUtf8(LogFileName());
    // The program's own folder is used when no folder name is set or the folder cannot be made.
    fs::path folder = ZR480::Utilities::ModuleDirectoryA();
    // Other processes of the program share the folder and may make it at the
    // same moment: one made by them counts, or the line would land beside the program.
    if (!folderName_.empty() && ZR480::Utilities::MakeFolder(ToUtf8(folder_))) {
        folder = ToUtf8(folder_);
    }
    platform::AppendFile file(folder / name);
    if (!file.IsOpen()) {
        const fs::path lastResort = LastResortFolder();
        // With no place left the line is dropped; the caller is not told.
        if (lastResort.empty()) return;
        platform::AppendFile second(lastResort / name);
        second.Write(line.str());
        return;
    }
    file.Write(line.str());
}

// Tries the buffer sizes in turn until the text fits: 3000 characters fail at 1024 and 2048 and
// succeed at 8192. A null format or a formatting error gives an empty string.
std::string FormatMessageV(const char* format, va_list args) {
    if (!format) return {};
    std::string text;
    for (std::size_t size : kFormatSizes) {
        text.resize(size);
        va_list copy;
        // vsnprintf uses up the list it is given, so each try needs its own copy.
        va_copy(copy, args);
        const int written = std::vsnprintf(text.data(), size, format, copy);
        va_end(copy);
        if (written < 0) return {};
        // The count leaves out the closing NUL, so 1023 characters fit the first buffer and 1024
        // do not.
        if (static_cast<std::size_t>(written) < size) {
            text.resize(static_cast<std::size_t>(written));
            return text;
        }
    }
    // The last byte of the full buffer is the NUL, hence one less.
    text.resize(kFormatSizes.back() - 1);  // longer than the largest buffer: cut there
    return text;
}

// The width holds for one output only and is set again for each field, while the fill stays.
// tm_year counts from 1900 and tm_mon from 0, so 124 and 2 print as "2024.03".
void WriteTimestamp(std::ostream& out) {
    const LocalTime now = Now();
    out << std::setfill('0') << std::setw(4) << now.fields.tm_year + 1900 << '.' << std::setw(2)
        << now.fields.tm_mon + 1 << '.' << std::setw(2) << now.fields.tm_mday << ' ' << std::setw(2)
        << now.fields.tm_hour << ':' << std::setw(2) << now.fields.tm_min << ':' << std::setw(2)
        << now.fields.tm_sec << '.' << std::setw(3) << now.milliseconds;
}

// Builds a new string in a single pass, so the ampersand of an entity just written is not escaped
// again. The single quote passes unchanged; values must therefore stand in double quotes, as
// _build_record writes them.
void EscapeXml(std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            default:
                escaped += c;
        }
    }
    text.swap(escaped);
}

// Leaves the caller's text alone and turns null into an empty string.
std::string EscapeXml(const char* text) {
    std::string copy = text ? text : "";
    EscapeXml(copy);
    return copy;
}

// For 20 bytes the first row holds 16 and the second 4, followed by 12 blank cells.
void WriteDump(std::ostream& out, const unsigned char* data, int length) {
    if (!data || length <= 0) return;
    char text[64];
    std::snprintf(text, sizeof text, "\tDump: (data length = %d)\r\n", length);
    out << text;
    for (int row = 0; row < length; row += 16) {
        const int count = std::min(16, length - row);
        out << '\t';
        for (int i = 0; i < count; ++i) {
            std::snprintf(text, sizeof text, "%02X ", data[row + i]);
            out << text;
        }
        // Each missing byte takes three blanks, the width of "%02X ", so the bar stays in one
        // column.
        for (int i = count; i < 16; ++i) out << "   ";
        out << "| ";
        for (int i = 0; i < count; ++i) {
            const unsigned char byte = data[row + i];
            // Only bytes below 0x20 become dots; those from 0x7F up are written raw.
            out << (byte < 0x20 ? '.' : static_cast<char>(byte));
        }
        out << "\r\n";
    }
}

// The constructor uses this name for records and file names, and CSettingsKeeper looks up the
// program's levels by it. An unreadable link gives an empty name.
std::string GetModuleName() {
    std::error_code error;
    const fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (error) return {};
    std::string name = exe.filename().string();
    // The name is UTF-8: it is cut between characters, never inside one, and
    // only its ASCII letters are lowered (a single-byte case table would turn
    // the bytes of other letters into invalid text).
    if (name.size() > kModuleNameLimit) {
        // Steps back while the first byte to be dropped is a continuation byte. A two-byte
        // character at offsets 259 and 260 moves the cut to 259, so the whole character goes.
        std::size_t cut = kModuleNameLimit;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
}

// Without a data folder the client keeps the folder it had. "logs" itself is left for
// _write_fallback to make when it first needs it.
void InitLogFolder(CLogClient* client) {
    if (!client) return;
    const fs::path data = DataFolder();
    if (data.empty()) return;
    ZR480::Utilities::CreateDirectoryTree(data);
    client->SetLogFolder(FromUtf8(LogFolder().string()));
}

void PurgeLogFolder() {
    const fs::path logs = LogFolder();
    if (logs.empty()) return;
    std::vector<ZR480::Utilities::FindRecord> entries;
    if (!ZR480::Utilities::ListFiles(logs / "*.*", entries)) return;
    std::uint64_t total = 0;
    for (const auto& entry : entries) {
        total += entry.size;
        // Adding up may stop here, since the list is already complete: with files of 6, 5 and 1
        // MiB the limit is passed at the second, and all three are handed on for removal.
        if (total > kLogFolderLimit) {
            EmptyLogFolder(logs, entries);
            return;
        }
    }
}

}  // namespace ZR480::Greyfin
