// A stand-in for the update server on 127.0.0.1. It serves the information
// and object pages from a folder, accepts the posted pages, records every
// request, and can be told to fail the next requests of a page in the ways a
// real server or network fails.
//
// Folder layout: info/<deviceid>.xml holds the information reply of a device,
// objects/<objid>.bin the bytes of a binary object. A missing file is a 404.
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

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace kelm::tools {

struct RecordedRequest {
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
    std::chrono::milliseconds delay{0};  // wait this long before answering
    bool closeConnection = false;        // close the connection without any answer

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
};

struct TlsFiles {
    std::filesystem::path certificate;
    std::filesystem::path privateKey;
};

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

    // Faults are used up in the order added, one per request to `page`; the
    // page "*" matches every page.
    void AddFault(const std::string& page, const ServerFault& fault);
    void ClearFaults();

    std::vector<RecordedRequest> Requests() const;
    void ClearRequests();

private:
    void Handle(const httplib::Request& request, httplib::Response& response);
    std::optional<ServerFault> TakeFault(const std::string& page);
    bool WaitOrStop(std::chrono::milliseconds delay);
    void Serve(const RecordedRequest& request, httplib::Response& response) const;

    std::filesystem::path folder_;
    std::unique_ptr<httplib::Server> server_;
    std::thread listener_;
    int port_ = 0;

    mutable std::mutex lock_;
    std::condition_variable stopping_;
    bool stopRequested_ = false;
    std::deque<std::pair<std::string, ServerFault>> faults_;
    std::vector<RecordedRequest> requests_;
};

// A fault written as "PAGE:status=N", "PAGE:cut=N", "PAGE:delay=MS" or
// "PAGE:close" (PAGE may be "*"), as the program takes it on its command line.
// Nothing when the text is not one of these.
std::optional<std::pair<std::string, ServerFault>> ParseServerFault(const std::string& text);

// True for device ids that can name a file: letters, digits, "-", "_", "."
// and not starting with ".".
bool IsSafeDeviceId(const std::string& deviceId);

}  // namespace kelm::tools
