// Plain GET requests to the update server: one attempt, or retried while a
// download keeps making progress.
#pragma once

#include <string>

#include "update/server_client/RequestCancel.h"
#include "update/server_client/RequestError.h"

namespace Zuv::Service {

// A query value percent-encoded (from UTF-8), so that no value can add
// parameters or paths to a URL.
std::wstring EncodeQueryValue(const std::wstring& value);

// One GET. A status of 200-299 succeeds: without `resume` the body is
// replaced by the reply; with `resume` the reply's first body.size() bytes
// are skipped and the rest appended. Any other status fails and leaves `body`
// as it was: 400-599 with the status table's text, a redirection (never
// followed) with its status. A transport failure keeps whatever was appended
// before it. With `cancelled`, the request is abandoned soon after the check
// answers true.
bool HttpGet(const std::wstring& url, std::string& body, request_error& error, bool resume,
             const RequestCancel& cancelled = {});

// A GET that, after a failure, resumes again and again while the body grows,
// giving up once no byte arrived for the retry give-up time, or at once when
// it is cancelled. An attempt that timed out (a server that stalls or
// trickles) is no progress: a resumed attempt reads the reply from its start
// again, at the same pace. Information requests ("getinfo") are tried once.
bool HttpGetWithRetry(const std::wstring& url, std::string& body, request_error& error,
                      const RequestCancel& cancelled = {});

}  // namespace Zuv::Service
