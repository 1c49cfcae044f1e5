// A stand-in for the update server on 127.0.0.1. It serves the information
// and object pages from a folder, accepts the posted pages, records every
// request, and can be told to fail the next requests of a page in the ways a
// real server or network fails.
//
// Folder layout: info/<deviceid>.xml holds the information reply of a device,
// objects/<objid>.bin the bytes of a binary object (usually a firmware
// package), received/ the bodies of the accepted posts ("posttrace-000001.xml",
// "postscandata-000002.xml", "report-000003.xml"), numbered in arrival order.
// A device without an information file gets the "missing firmware" reply; a
// missing object is a 404.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device_link/DeviceRecords.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace kelm::tools {

struct RecordedRequest {
    // "GET /getinfo.aspx?deviceid=A&appversion=1 HTTP/1.1": the request line as
    // sent, its query unparsed and in the client's order.
    std::string requestLine;
    std::string method;
    std::string page;  // the path without its leading "/", e.g. "getobj.aspx"
    std::map<std::string, std::string> params;
    std::multimap<std::string, std::string> headers;  // names as sent
    std::string body;
};

// One scripted failure, used by one request.
struct ServerFault {
    int status = 0;                      // answer this status instead of the page
    std::optional<size_t> cutAfter;      // announce the whole length, send this many bytes, close
    std::optional<size_t> shortenTo;     // a whole reply of only the first bytes of the page
    std::chrono::milliseconds delay{0};  // wait this long before answering
    bool closeConnection = false;        // close the connection without any answer
    // Announce the whole length and send one byte each time this passes.
    std::optional<std::chrono::milliseconds> trickle;
    std::string redirectTo;  // answer 302 with this Location instead of the page

    static ServerFault Status(int status) {
        ServerFault fault;
        fault.status = status;
        return fault;
    }
    static ServerFault CutAfter(size_t bytes) {
        ServerFault fault;
        fault.cutAfter = bytes;
        return fault;
    }
    static ServerFault Delay(std::chrono::milliseconds delay) {
        ServerFault fault;
        fault.delay = delay;
        return fault;
    }
    static ServerFault Close() {
        ServerFault fault;
        fault.closeConnection = true;
        return fault;
    }
    static ServerFault ShortBody(size_t bytes) {
        ServerFault fault;
        fault.shortenTo = bytes;
        return fault;
    }
    static ServerFault Trickle(std::chrono::milliseconds everyByte) {
        ServerFault fault;
        fault.trickle = everyByte;
        return fault;
    }
    static ServerFault Redirect(std::string location) {
        ServerFault fault;
        fault.redirectTo = std::move(location);
        return fault;
    }
};

struct TlsFiles {
    std::filesystem::path certificate;
    std::filesystem::path privateKey;
};

// The information reply for a device the server has no firmware for.
inline constexpr const char* kMissingFirmwareReply =
    "<response><firmware><error code=\"missing\" /></firmware></response>";

// One firmware object the server offers: its descriptor and data make the
// package served under `elemid`.
struct OfferedObject {
    Nvx::Hw::binary_object object;
    uint32_t elemid = 0;
};

struct OfferedOptions {
    bool offlineUpdate = false;
    bool allowScanning = false;
    bool needLog = false;
};

// The information reply listing `objects` (name, version, type, package size
// and elemid of each), with the attribute name and options given.
std::string BuildInfoReply(const std::string& attributeName, const OfferedOptions& options,
                           const std::vector<OfferedObject>& objects);

class FakeUpdateServer {
public:
    explicit FakeUpdateServer(std::filesystem::path folder,
                              std::optional<TlsFiles> tls = std::nullopt);
    ~FakeUpdateServer();
    FakeUpdateServer(const FakeUpdateServer&) = delete;
    FakeUpdateServer& operator=(const FakeUpdateServer&) = delete;

    // Listens on 127.0.0.1 at `port` (0: any free port). False when it cannot.
    bool Start(int port = 0);
    void Stop();
    int Port() const { return port_; }
    // "127.0.0.1:<port>", the form the agent's server-address option takes.
    std::string Address() const;

    const std::filesystem::path& Folder() const { return folder_; }
    // Write the files the server answers from.
    void SetInfo(const std::string& deviceId, const std::string& reply);
    void SetObject(uint32_t objectId, const std::string& bytes);
    // A firmware package of `object` built as kelm-pkg builds it.
    void SetPackage(uint32_t objectId, const Nvx::Hw::binary_object& object);
    // The reply listing `objects` for the device, and each one's package.
    void Offer(const std::string& deviceId, const std::vector<OfferedObject>& objects,
               const OfferedOptions& options = {}, const std::string& attributeName = "Nvx");

    // Faults are used up in the order added, one per request to `page`; the
    // page "*" matches every page.
    void AddFault(const std::string& page, const ServerFault& fault);
    void ClearFaults();

    std::vector<RecordedRequest> Requests() const;
    void ClearRequests();
    // Waits until a request for `page` has come, answered or not; false when
    // none came within `limit`.
    bool WaitForRequest(const std::string& page, std::chrono::milliseconds limit) const;
    // The bodies of the posts to `page` that were accepted, in arrival order.
    std::vector<std::string> Accepted(const std::string& page) const;

private:
    void Handle(const httplib::Request& request, httplib::Response& response);
    std::optional<ServerFault> TakeFault(const std::string& page);
    bool WaitOrStop(std::chrono::milliseconds delay);
    void Serve(const RecordedRequest& request, httplib::Response& response);
    void Receive(const RecordedRequest& request);

    std::filesystem::path folder_;
    std::unique_ptr<httplib::Server> server_;
    std::thread listener_;
    int port_ = 0;

    mutable std::mutex lock_;
    std::condition_variable stopping_;
    mutable std::condition_variable requested_;
    bool stopRequested_ = false;
    std::deque<std::pair<std::string, ServerFault>> faults_;
    std::vector<RecordedRequest> requests_;
    std::vector<RecordedRequest> accepted_;
};

// A fault written as "PAGE:status=N", "PAGE:cut=N", "PAGE:short=N",
// "PAGE:delay=MS", "PAGE:trickle=MS", "PAGE:redirect" (to "/moved") or
// "PAGE:close" (PAGE may be "*"), as the program takes it on its command line.
// Nothing when the text is not one of these.
std::optional<std::pair<std::string, ServerFault>> ParseServerFault(const std::string& text);

// True for device ids that can name a file: letters, digits, "-", "_", "."
// and not starting with ".".
bool IsSafeDeviceId(const std::string& deviceId);

}  // namespace kelm::tools
