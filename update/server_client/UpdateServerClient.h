// The agent's client of the update server: URLs of the information and object
// pages, POST of reports, scan data and traces, and the backlog of traces that
// could not be sent. A client is built for one request and then thrown away.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "update/server_client/RequestCancel.h"
#include "update/server_client/RequestError.h"

namespace Zuv::Service {

// The object id as the server expects it in URLs: unsigned decimal.
std::wstring FormatObjectId(uint32_t objectId);

class CUpdateServerClient {
public:
    // Addresses that still name the server's former domain are moved to its
    // current host name.
    static constexpr const wchar_t* kFormerServerDomain = L"fw.kelm.ru";
    static constexpr const wchar_t* kCurrentServerHost = L"update.kelm.ru";
    // A backlog file larger than this is dropped unread.
    static constexpr uintmax_t kMaxBacklogBytes = 262144;

    CUpdateServerClient(const std::wstring& serverAddress, const std::wstring& traceFilePath);
    CUpdateServerClient(const CUpdateServerClient&) = delete;
    CUpdateServerClient& operator=(const CUpdateServerClient&) = delete;

    std::wstring GetBaseUrl() const;
    std::wstring GetInfoUrl(const std::wstring& deviceId, const std::wstring& appVersion) const;
    std::wstring GetObjectUrl(const std::wstring& deviceId, uint32_t objectId) const;

    // POST `body` to `page` (relative to the base URL); `reply` is emptied
    // first. Abandoned once `cancelled` answers true.
    bool Post(const std::string& body, const std::wstring& page, request_error& error,
              std::string& reply, const RequestCancel& cancelled = {});
    bool PostNoReply(const std::string& body, const std::wstring& page,
                     const RequestCancel& cancelled = {});
    bool PostScanData(const std::string& document, request_error& error,
                      const RequestCancel& cancelled = {});

    // Builds a trace block, queues it and sends everything pending at once.
    void AddTraceBlock(const std::wstring& trace, const std::wstring& deviceId,
                       const std::wstring& pid, const RequestCancel& cancelled = {});
    // Sends the pending blocks together with the backlog file's; on failure
    // (a cancelled post included) the document goes to the backlog file and
    // the answer is false.
    bool SendTraces(const RequestCancel& cancelled = {});

    const std::string& LocalAddress() const { return localAddress_; }

private:
    void _load_pending_traces();
    void _save_pending_traces(const std::string& document);
    void _remove_pending_traces();
    void _local_ip();

    std::wstring serverAddress_;
    std::vector<std::string> pendingTraceBlocks_;
    std::wstring traceFilePath_;
    std::string localAddress_ = "127.0.0.1";
    std::mutex lock_;
};

// "dd.mm.yyyy h:mm:ss.mmm" (the hour without a leading zero), as trace blocks carry it.
std::string FormatTraceTimestamp(int day, int month, int year, int hour, int minute, int second,
                                 int millisecond);

// One trace block as sent in the trace document, each value UTF-8 and XML-escaped.
std::string BuildTraceBlock(const std::string& localAddress, const std::string& timestamp,
                            const std::wstring& trace, const std::wstring& deviceId,
                            const std::wstring& pid);

// The trace blocks found in a stored backlog text, in order.
std::vector<std::string> ExtractTraceBlocks(std::string text);

}  // namespace Zuv::Service
