// Plain GET requests to the update server: one attempt, or retried while a
// download keeps making progress.
#pragma once

#include <atomic>
#include <string>

#include "update/server_client/RequestError.h"

namespace Zuv::Service {

// A query value percent-encoded (from UTF-8), so that no value can add
// parameters or paths to a URL.
std::wstring EncodeQueryValue(const std::wstring& value);

// One GET. A status of 400-599 fails with the status table's text and leaves
// `body` as it was. Any other status (redirections are not followed) succeeds:
// without `resume` the body is replaced by the reply; with `resume` the reply's
// first body.size() bytes are skipped and the rest appended. A transport
// failure keeps whatever was appended before it. With `cancelled`, the
// request is abandoned soon after the flag turns true.
bool HttpGet(const std::wstring& url, std::string& body, request_error& error, bool resume,
             const std::atomic<bool>* cancelled = nullptr);

// A GET that, after a failure, resumes again and again while the body grows,
// giving up once no byte arrived for the retry give-up time. Information
// requests ("getinfo") are tried once.
bool HttpGetWithRetry(const std::wstring& url, std::string& body, request_error& error);

}  // namespace Zuv::Service
