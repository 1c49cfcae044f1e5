// The update-server client: URL building, POSTs and the trace backlog.
#include "update/server_client/UpdateServerClient.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "foundation/FileUtils.h"
#include "foundation/Logger.h"
#include "foundation/TextUtils.h"
#include "platform/LocalAddress.h"
#include "platform/NewFile.h"
#include "shared_messages/XmlText.h"
#include "update/server_client/HttpGet.h"
#include "update/server_client/HttpTransfer.h"

namespace Zuv::Service {
namespace {

constexpr unsigned kLogLevel = 88;

// Loading, replacing and removing the backlog all convert its name here, so they name the same
// file.
std::filesystem::path ToPath(const std::wstring& text) { return ZR480::Utilities::ToUtf8(text); }

// The backlog is read, posted and then removed or replaced as one step, so
// that no client of the process loses or doubles what another just kept.
std::mutex& BacklogMutex() {
    // Built at first use, which C++ makes thread-safe, and shared by all clients of the process. A
    // client's own lock_ could not keep two clients apart.
    static std::mutex mutex;
    return mutex;
}

}  // namespace

std::wstring FormatObjectId(uint32_t objectId) { return std::to_wstring(objectId); }

CUpdateServerClient::CUpdateServerClient(const std::wstring& serverAddress,
                                         const std::wstring& traceFilePath)
    : serverAddress_(serverAddress), traceFilePath_(traceFilePath) {
    const std::wstring former = kFormerServerDomain;
    // Only the first occurrence is replaced; a scheme before it and a port or path after it stay
    // as given.
    if (auto at = serverAddress_.find(former); at != std::wstring::npos) {
        serverAddress_.replace(at, former.size(), kCurrentServerHost);
    }
    _local_ip();
}

std::wstring CUpdateServerClient::GetBaseUrl() const {
    const std::wstring& address = serverAddress_;
    std::wstring url = address.starts_with(L"http://") || address.starts_with(L"https://")
                           ? address
                           : L"http://" + address;
    // The address's own ending decides, so an empty address still gets its "/".
    if (!address.ends_with(L"/") && !address.ends_with(L"\\")) url += L"/";
    return url;
}

std::wstring CUpdateServerClient::GetInfoUrl(const std::wstring& deviceId,
                                             const std::wstring& appVersion) const {
    return GetBaseUrl() + L"getinfo.aspx?deviceid=" + EncodeQueryValue(deviceId) + L"&appversion=" +
           EncodeQueryValue(appVersion);
}

std::wstring CUpdateServerClient::GetObjectUrl(const std::wstring& deviceId,
                                               uint32_t objectId) const {
    // The object id is nothing but decimal digits, so unlike the device id it needs no encoding.
    return GetBaseUrl() + L"getobj.aspx?deviceid=" + EncodeQueryValue(deviceId) + L"&objid=" +
           FormatObjectId(objectId);
}

bool CUpdateServerClient::Post(const std::string& body, const std::wstring& page,
                               request_error& error, std::string& reply,
                               const RequestCancel& cancelled) {
    // A refused request leaves the reply text alone, so without this the caller could take an old
    // text for the server's answer.
    reply.clear();
    // The exchange borrows the body by pointer, which holds because RunHttpExchange is done before
    // this method returns. A header name with nothing after its colon tells libcurl to leave that
    // header out.
    HttpExchange exchange{
        GetBaseUrl() + page,
        {"Content-Type: TAVO_WARNINGS", "Pragma: no-cache", "Accept: */*", "User-Agent: TAVO_WRITE",
         "Content-Length: " + std::to_string(body.size()),
         // The body goes at once, without waiting for a "100 Continue".
         "Expect:"},
        &body,
        cancelled};
    return RunHttpExchange(exchange, reply, false, error);
}

bool CUpdateServerClient::PostNoReply(const std::string& body, const std::wstring& page,
                                      const RequestCancel& cancelled) {
    // Error and reply end here: the caller learns only whether the post succeeded.
    request_error error;
    std::string reply;
    return Post(body, page, error, reply, cancelled);
}

bool CUpdateServerClient::PostScanData(const std::string& document, request_error& error,
                                       const RequestCancel& cancelled) {
    // Scan data has no backlog. After a failure nothing is kept here, and the caller has the error
    // to act on.
    std::string reply;
    return Post(document, L"postscandata.aspx", error, reply, cancelled);
}

std::string FormatTraceTimestamp(int day, int month, int year, int hour, int minute, int second,
                                 int millisecond) {
    // Month counts from 1 and the year is written in full. "%0d" has a zero flag but no width, so
    // the hour is not padded: 3, 4, 2000, 9, 5, 7, 12 gives "03.04.2000 9:05:07.012".
    char text[64];
    std::snprintf(text, sizeof(text), "%02d.%02d.%d %0d:%02d:%02d.%03d", day, month, year, hour,
                  minute, second, millisecond);
    return text;
}

std::string BuildTraceBlock(const std::string& localAddress, const std::string& timestamp,
                            const std::wstring& trace, const std::wstring& deviceId,
                            const std::wstring& pid) {
    // Escaping also protects the backlog: a trace that contains "</TraceBlock>" is stored with its
    // "<" escaped, so ExtractTraceBlocks cannot end the block there.
    const auto element = [](const char* tag, const std::string& value) {
        return std::string("\t\t<") + tag + ">" + EscapeXmlText(value) + "</" + tag + ">\r\n";
    };
    // The leading tab and the final line end are taken along by ExtractTraceBlocks, so a block
    // read back from the backlog equals the one built here.
    std::string block = "\t<TraceBlock>\r\n";
    block += element("IPadress", localAddress);
    block += element("Timestamp", timestamp);
    block += element("Trace", ZR480::Utilities::ToUtf8(trace));
    block += element("DeviceId", ZR480::Utilities::ToUtf8(deviceId));
    block += element("Pid", ZR480::Utilities::ToUtf8(pid));
    block += "\t\t<isLog>1</isLog>\r\n";
    block += "\t</TraceBlock>\r\n";
    return block;
}

void CUpdateServerClient::AddTraceBlock(const std::wstring& trace, const std::wstring& deviceId,
                                        const std::wstring& pid, const RequestCancel& cancelled) {
    // While the loopback default stands, the lookup is repeated, as a network may have come up
    // since the constructor ran.
    if (localAddress_ == "127.0.0.1") _local_ip();

    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Taken from the same instant as the seconds, so the two parts belong together; the remainder
    // keeps the part below a second, 5123 ms giving 123.
    auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    // localtime_r fills this local structure instead of a buffer shared between threads. Its month
    // counts from 0 and its year from 1900, hence the corrections below.
    std::tm local{};
    localtime_r(&seconds, &local);
    std::string timestamp =
        FormatTraceTimestamp(local.tm_mday, local.tm_mon + 1, local.tm_year + 1900, local.tm_hour,
                             local.tm_min, local.tm_sec, static_cast<int>(millis));
    std::string block = BuildTraceBlock(localAddress_, timestamp, trace, deviceId, pid);
    {
        // Released before SendTraces, which takes lock_ itself; a std::mutex must not be locked
        // twice by one thread.
        std::lock_guard guard(lock_);
        pendingTraceBlocks_.push_back(std::move(block));
    }
    SendTraces(cancelled);
}

bool CUpdateServerClient::SendTraces(const RequestCancel& cancelled) {
    // BacklogMutex comes first and lock_ second, an order to keep to avoid a deadlock.
    // BacklogMutex is held through the post, so other clients wait for it, while lock_ is free
    // then and blocks can still be queued.
    std::lock_guard backlog(BacklogMutex());
    // Stored blocks go behind those already queued, so the document has the new ones first.
    _load_pending_traces();

    std::string document;
    size_t sent = 0;
    {
        std::lock_guard guard(lock_);
        // Nothing pending counts as success, and no request is made.
        if (pendingTraceBlocks_.empty()) return true;
        document = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<Application Name=\"TAVO\">\r\n";
        for (const auto& block : pendingTraceBlocks_) document += block;
        document += "</Application>";
        sent = pendingTraceBlocks_.size();
    }

    // The backlog stays on the disk until the server has taken it.
    bool posted = PostNoReply(document, L"posttrace.aspx", cancelled);
    if (posted) {
        _remove_pending_traces();
    } else {
        _save_pending_traces(document);
    }

    // Blocks queued during the post stand behind the first `sent` ones and stay for the next call:
    // with 3 sent and 1 added meanwhile, 1 remains. The sent ones go after a failure too, since
    // the document with them was handed to the backlog; kept here as well, they would be posted
    // twice.
    std::lock_guard guard(lock_);
    pendingTraceBlocks_.erase(pendingTraceBlocks_.begin(),
                              pendingTraceBlocks_.begin() + static_cast<std::ptrdiff_t>(sent));
    return posted;
}

// The document holds the backlog's blocks as well: it replaces the backlog,
// whole, or leaves it as it was.
void CUpdateServerClient::_save_pending_traces(const std::string& document) {
    if (traceFilePath_.empty()) return;
    std::lock_guard guard(lock_);
    const std::filesystem::path path = ToPath(traceFilePath_);
    // The backlog's folder is not made by anyone else ("firmware" in the data folder).
    if (path.has_parent_path()) ZR480::Utilities::CreateDirectoryTree(path.parent_path());
    if (!platform::ReplaceFile(
            path, {reinterpret_cast<const std::uint8_t*>(document.data()), document.size()})) {
        ZR480::Greyfin::Logger().Warning(
            kLogLevel,
            "Zuv::Service::CUpdateServerClient::_save_pending_traces() - "
            "cannot write %s",
            ZR480::Utilities::ToUtf8(traceFilePath_).c_str());
    }
}

void CUpdateServerClient::_remove_pending_traces() {
    if (traceFilePath_.empty()) return;
    std::error_code error;
    // A file that does not exist is no error for this overload, so a send without a backlog logs
    // nothing.
    std::filesystem::remove(ToPath(traceFilePath_), error);
    if (error) {
        ZR480::Greyfin::Logger().Warning(
            kLogLevel,
            "Zuv::Service::CUpdateServerClient::_remove_pending_traces() - "
            "sent backlog %s stays: %s",
            ZR480::Utilities::ToUtf8(traceFilePath_).c_str(), error.message().c_str());
    }
}

// Takes blocks off the front of its own copy of the text until no complete one is left. The XML
// header and the Application element around them are skipped, and a last block without its closing
// tag is left out.
std::vector<std::string> ExtractTraceBlocks(std::string text) {
    static const std::string kOpen = "<TraceBlock>";
    static const std::string kClose = "</TraceBlock>";
    std::vector<std::string> blocks;
    for (;;) {
        size_t open = text.find(kOpen);
        if (open == std::string::npos) break;
        // Searching from the opening tag passes over a stray closing tag before it.
        size_t close = text.find(kClose, open);
        if (close == std::string::npos) break;
        size_t start = open > 0 && text[open - 1] == '\t' ? open - 1 : open;
        size_t end = close + kClose.size();
        // `end` is at most the text's length, so compare cannot throw; at the very end it compares
        // with nothing and no line end is added.
        if (text.compare(end, 2, "\r\n") == 0) {
            end += 2;
        } else if (text.compare(end, 1, "\n") == 0) {
            end += 1;
        }
        blocks.push_back(text.substr(start, end - start));
        // Positions start from 0 again. For "\t<TraceBlock>a</TraceBlock>\r\n" the tag opens at 1,
        // `start` is 0 and `end` is 27, then 29 with the line end.
        text.erase(0, end);
    }
    return blocks;
}

// Runs under the BacklogMutex held by SendTraces. The file itself is left in place, to be removed
// or replaced once the outcome of the post is known.
void CUpdateServerClient::_load_pending_traces() {
    if (traceFilePath_.empty()) return;
    std::lock_guard guard(lock_);
    const std::filesystem::path path = ToPath(traceFilePath_);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return;
    uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) return;
    // A file of exactly 262144 bytes is still read; one byte more and it is deleted.
    if (size > kMaxBacklogBytes) {
        ZR480::Greyfin::Logger().Warning(
            kLogLevel,
            "Zuv::Service::CUpdateServerClient::_load_pending_traces() - "
            "backlog of %ju bytes dropped",
            size);
        std::filesystem::remove(path, ec);
        return;
    }
    std::string text;
    {
        std::ifstream file(path, std::ios::binary);
        if (!file) return;
        text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    for (auto& block : ExtractTraceBlocks(std::move(text)))
        pendingTraceBlocks_.push_back(std::move(block));
}

void CUpdateServerClient::_local_ip() {
    // When no address is found, the one known before is kept.
    if (auto address = platform::LocalIPv4Address()) localAddress_ = *address;
}

}  // namespace Zuv::Service
