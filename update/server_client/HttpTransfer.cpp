// libcurl under the update-server requests. The transfer runs through a multi
// handle only so that the stall limit can be watched with millisecond grain;
// each request still has exactly one easy handle of its own.
#include "update/server_client/HttpTransfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "foundation/Logger.h"
#include "foundation/TextUtils.h"
#include "platform/Clock.h"
#include "update/server_client/HttpStatusText.h"
#include "update/server_client/HttpTimings.h"
#include "update/server_client/Translate.h"

namespace Zuv::Service {
namespace {

// Runs one HTTP exchange from set-up to verdict. RunHttpExchange configures an easy handle,
// Perform drives it, and libcurl's callbacks report to a BodySink, which fills the caller's body,
// records when something last moved and answers whether the request was cancelled. Afterwards the
// outcome is judged in a fixed order, from cancellation down to libcurl's own result, because
// several conditions can hold at once and the first one found gives the person the most exact
// reason.
constexpr size_t kMaxMessageChars = 1024;
constexpr unsigned kTransferLogLevel = 88;

// Global set-up must come before the first handle and is not thread-safe in every libcurl build;
// call_once makes simultaneous first requests wait for it.
void InitCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsErrorStatus(long status) { return status >= 400 && status <= 599; }
bool IsSuccessStatus(long status) { return status >= 200 && status <= 299; }

// Receives the reply body: decides at the first byte (when the status is known)
// whether the caller's body is replaced or continued, enforces the size limit
// and skips the part of a resumed reply that was received before. Only a
// successful reply has a body: an error's or a redirection's is never read.
class BodySink {
public:
    BodySink(CURL* easy, std::string& body, bool resume, size_t limit,
             const RequestCancel& cancelled)
        : easy_(easy), body_(body), resume_(resume), limit_(limit), cancelled_(cancelled) {}

    size_t Write(const char* data, size_t size) {
        lastProgress_ = platform::SteadyNow();
        // Taking fewer bytes than offered makes libcurl end the transfer with a write error, which
        // is how the body of an unsuccessful reply is cut off.
        if (!Begin()) return 0;
        // With 1000 bytes held and chunks of 700, the first chunk is skipped whole, then 300 bytes
        // of the second are skipped and 400 appended.
        size_t skip = std::min(size, toSkip_);
        toSkip_ -= skip;
        data += skip;
        size -= skip;
        // Testing size first keeps limit_ - size from wrapping below zero. With a limit of 100 and
        // 90 bytes held, 20 more are refused because 90 exceeds 80.
        if (size > limit_ || body_.size() > limit_ - size) {
            tooLarge_ = true;
            return 0;
        }
        body_.append(data, size);
        // libcurl expects the full count it offered, so the skipped bytes are added back;
        // otherwise a resumed transfer would be aborted.
        return size + skip;
    }

    // Called for a finished successful exchange, which may have had no body.
    bool Finish() { return Begin() && toSkip_ == 0; }

    void MarkProgress() { lastProgress_ = platform::SteadyNow(); }
    void MarkMoved(curl_off_t bytesSoFar) {
        // libcurl reports progress even while nothing moves, so only a changed total renews the
        // stall clock.
        if (bytesSoFar != bytesMoved_) {
            bytesMoved_ = bytesSoFar;
            MarkProgress();
        }
    }
    platform::SteadyClock::time_point LastProgress() const { return lastProgress_; }
    bool TooLarge() const { return tooLarge_; }
    bool Cancelled() const { return cancelled_ && cancelled_(); }

private:
    bool Begin() {
        if (started_) return true;
        long status = 0;
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
        // Leaves the caller's body untouched, so a resumed download keeps its earlier part when
        // one attempt gets an error status.
        if (!IsSuccessStatus(status)) return false;
        started_ = true;
        if (resume_) {
            // No range is set on the handle, so the reply is expected from its first byte. The
            // length must be taken before anything is appended.
            toSkip_ = body_.size();
        } else {
            body_.clear();
        }
        return true;
    }

    CURL* easy_;
    // A reference to the caller's string, as cancelled_ is to the caller's check: both must
    // outlive the sink.
    std::string& body_;
    bool resume_;
    size_t limit_;
    const RequestCancel& cancelled_;
    bool started_ = false;
    bool tooLarge_ = false;
    size_t toSkip_ = 0;
    curl_off_t bytesMoved_ = 0;
    platform::SteadyClock::time_point lastProgress_ = platform::SteadyNow();
};

size_t OnBody(char* data, size_t size, size_t count, void* sink) {
    return static_cast<BodySink*>(sink)->Write(data, size * count);
}

// Header lines count as progress too, so a server that is still sending headers is not taken for
// stalled.
size_t OnHeader(char*, size_t size, size_t count, void* sink) {
    static_cast<BodySink*>(sink)->MarkProgress();
    return size * count;
}

int OnTransferInfo(void* data, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* sink = static_cast<BodySink*>(data);
    // Uploads make progress too (a large POST body).
    sink->MarkMoved(dlnow + ulnow);
    // A nonzero answer makes libcurl abort the transfer.
    return sink->Cancelled() ? 1 : 0;
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// A person reads a fixed text of ours in the interface's language; what the
// HTTP library or this client could tell (English) goes to the log.
void Fail(request_error& error, uint32_t code, const std::string& technical) {
    error.code = code;
    error.message = Translate(TransferFailureText(code)).substr(0, kMaxMessageChars);
    ZR480::Greyfin::Logger().Warning(kTransferLogLevel, "Zuv::Service::RunHttpExchange() - %u: %s",
                                     code, technical.c_str());
}

// Drives the transfer, abandoning it when no byte moves for the stall limit
// or once it is cancelled (checked between waits as well, since the progress
// callback may come only once a second while nothing moves).
CURLcode Perform(CURL* easy, BodySink& sink, const HttpTimings& timings, bool& stalled) {
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi) return CURLE_OUT_OF_MEMORY;
    curl_multi_add_handle(multi.get(), easy);
    // A quarter of the stall limit, held between 1 and 50 ms: the default 60000 gives 50, a limit
    // of 100 gives 25. This bounds how late a stall or cancellation is noticed when the sockets
    // are quiet.
    auto pollMs = static_cast<int>(std::clamp<long long>(timings.stall.count() / 4, 1, 50));
    CURLcode result = CURLE_OK;
    int running = 1;
    while (running) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (!running) break;
        if (sink.Cancelled()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        // The clock starts when the sink is created, so time spent connecting counts as well.
        if (platform::SteadyNow() - sink.LastProgress() > timings.stall) {
            stalled = true;
            result = CURLE_OPERATION_TIMEDOUT;
            break;
        }
        curl_multi_poll(multi.get(), nullptr, 0, pollMs, nullptr);
    }
    // curl_multi_perform reports only on the multi handle; the transfer's own result has to be
    // fetched from the message queue.
    if (!stalled && result == CURLE_OK) {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
                result = message->data.result;
        }
    }
    // The easy handle belongs to the caller and is used after this, so it is detached before the
    // multi handle is destroyed.
    curl_multi_remove_handle(multi.get(), easy);
    return result;
}

}  // namespace

bool RunHttpExchange(const HttpExchange& exchange, std::string& body, bool resume,
                     request_error& error) {
    InitCurlOnce();
    // One copy serves the whole request, so a later SetHttpTimings does not change limits midway.
    const HttpTimings timings = CurrentHttpTimings();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
        Fail(error, CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT));
        return false;
    }
    CURL* h = easy.get();

    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (const auto& line : exchange.headers) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (!grown) {
            Fail(error, CURLE_OUT_OF_MEMORY, curl_easy_strerror(CURLE_OUT_OF_MEMORY));
            return false;
        }
        // On success the append returns the head of the same list, so ownership is given up before
        // it is taken again; a reset alone would free the list still in use. On failure the old
        // list is still owned and gets freed.
        headers.release();
        headers.reset(grown);
    }

    const std::string url = ZR480::Utilities::ToUtf8(exchange.url);
    BodySink sink(h, body, resume, timings.maxBodyBytes, exchange.cancelled);
    char curlMessage[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Any other scheme in the address, such as file, makes the transfer fail.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Keeps libcurl from using signals for timeouts, which is needed when requests run on several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timings.connect.count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, timings.lowSpeedBytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timings.lowSpeedTime.count()));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, curlMessage);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnTransferInfo);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &sink);
    // Progress reports are off by default; without this OnTransferInfo would never run.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    if (exchange.post) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // libcurl does not copy this data, so the post body must live until the transfer ends. The
        // explicit size lets it contain zero bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, exchange.post->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(exchange.post->size()));
    }

    bool stalled = false;
    CURLcode result = Perform(h, sink, timings, stalled);
    // Asked afresh, so a request cancelled just as it finished also fails, though its body may
    // already be filled.
    if (sink.Cancelled()) {
        Fail(error, CURLE_ABORTED_BY_CALLBACK, "The request was cancelled");
        return false;
    }

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Comes before libcurl's result, because a 404 with a body also ends in a write error that
    // would hide the status.
    if (IsErrorStatus(status)) {
        error.code = static_cast<uint32_t>(status);
        error.message = GetHttpStatusText(static_cast<int>(status));
        return false;
    }
    if (stalled) {
        Fail(error, CURLE_OPERATION_TIMEDOUT,
             "No data received for " + std::to_string(timings.stall.count()) + " ms");
        return false;
    }
    if (sink.TooLarge()) {
        Fail(error, CURLE_FILESIZE_EXCEEDED,
             "The reply is larger than " + std::to_string(timings.maxBodyBytes) + " bytes");
        return false;
    }
    // Status 0 means no HTTP reply arrived, as with a refused connection; libcurl's result
    // explains that case below.
    if (status != 0 && !IsSuccessStatus(status)) {
        Fail(error, static_cast<uint32_t>(status),
             "The server answered with status " + std::to_string(status) +
                 " instead of the reply (redirections are not followed)");
        return false;
    }
    if (result != CURLE_OK) {
        Fail(error, result, curlMessage[0] ? curlMessage : curl_easy_strerror(result));
        return false;
    }
    // Also starts a reply that had no body, clearing the old content when not resuming. With 1000
    // bytes held and a resumed reply of 800, 200 remain to skip and the exchange fails.
    if (!sink.Finish()) {
        Fail(error, CURLE_RANGE_ERROR, "The reply is shorter than the part received before");
        return false;
    }
    return true;
}

}  // namespace Zuv::Service
