// The one HTTP exchange under every GET and POST of this library: one easy
// handle per request, the exact header lines given, no redirects followed, the
// proxy taken from the environment, connect and stall limits always set.
#pragma once

#include <string>
#include <vector>

#include "update/server_client/RequestCancel.h"
#include "update/server_client/RequestError.h"

namespace Zuv::Service {

struct HttpExchange {
    std::wstring url;
    std::vector<std::string> headers;   // sent in this order after Host
    const std::string* post = nullptr;  // request body of a POST; GET when null
    // When set, the exchange is abandoned soon after it answers true (a window
    // closed, or the agent quits, while the request was under way).
    RequestCancel cancelled;
};

// Runs the exchange. Success is a status of 200-299: without `resume` `body`
// then becomes the reply, with it the reply's first body.size() bytes are
// skipped and the rest appended. Any other status leaves `body` alone: 400-599
// fill `error` from the status table, others (a redirection, which is never
// followed) with the status and a text saying so. A transport failure fills
// it with the transport's error number and message and keeps the bytes
// appended so far. A cancelled exchange fails with CURLE_ABORTED_BY_CALLBACK.
bool RunHttpExchange(const HttpExchange& exchange, std::string& body, bool resume,
                     request_error& error);

}  // namespace Zuv::Service
