// GET with the update server's fixed headers, and the retrying download.
#include "update/server_client/HttpGet.h"

#include <curl/curl.h>

#include <thread>

#include "foundation/TextUtils.h"
#include "platform/Clock.h"
#include "update/server_client/HttpTimings.h"
#include "update/server_client/HttpTransfer.h"

namespace Zuv::Service {

// Sends GET requests to the update server and repeats a broken download. The body string carries
// the state between attempts: its length is what a resumed attempt skips, so the first attempt
// starts from an empty body and later ones must leave it untouched in between. EncodeQueryValue
// prepares values for the URLs and gives an empty string when libcurl cannot escape one.
std::wstring EncodeQueryValue(const std::wstring& value) {
    std::string utf8 = ZR480::Utilities::ToUtf8(value);
    char* escaped = curl_easy_escape(nullptr, utf8.data(), static_cast<int>(utf8.size()));
    if (!escaped) return {};
    std::wstring result = ZR480::Utilities::FromUtf8(escaped);
    curl_free(escaped);
    return result;
}

bool HttpGet(const std::wstring& url, std::string& body, request_error& error, bool resume,
             const RequestCancel& cancelled) {
    HttpExchange exchange{url, {"Accept: */*", "User-Agent: TAVO"}, nullptr, cancelled};
    return RunHttpExchange(exchange, body, resume, error);
}

bool HttpGetWithRetry(const std::wstring& url, std::string& body, request_error& error,
                      const RequestCancel& cancelled) {
    // Whatever the caller's buffer held must not become the resume offset.
    body.clear();
    if (HttpGet(url, body, error, false, cancelled)) return true;
    if (url.find(L"getinfo") != std::wstring::npos) return false;

    const HttpTimings timings = CurrentHttpTimings();
    const auto isCancelled = [&] { return cancelled && cancelled(); };
    // The give-up time starts after the first attempt has failed, however long that attempt took.
    auto lastGrowth = platform::SteadyNow();
    for (;;) {
        if (isCancelled()) return false;
        std::this_thread::sleep_for(timings.retryPause);
        // Cancellation is asked again because it may have come during the pause. With the default
        // 250 ms and 5000 ms, a server that refuses at once gets about 19 more attempts.
        if (isCancelled() || platform::SteadyNow() - lastGrowth >= timings.retryGiveUp)
            return false;
        size_t before = body.size();
        if (HttpGet(url, body, error, true, cancelled)) return true;
        if (body.size() > before && error.code != CURLE_OPERATION_TIMEDOUT)
            lastGrowth = platform::SteadyNow();
    }
}

}  // namespace Zuv::Service
