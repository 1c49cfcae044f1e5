// The fake update server on cpp-httplib.
#include "tools/update-server/FakeUpdateServer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "device_link/FirmwarePackage.h"
#include "shared_messages/XmlText.h"

namespace kelm::tools {
namespace {

namespace fs = std::filesystem;

// Serves update information and objects from files in a folder, records what clients send, and
// misbehaves on request. Handle records each request, wakes WaitForRequest and takes at most one
// queued fault. That fault either replaces the answer or changes the one Serve has built. Files
// are read anew for each request, so SetInfo, SetObject and Offer work while the server runs.
// lock_ guards the requests, accepted bodies, faults and stop flag that httplib's threads share
// with the test; file access happens outside it.
std::optional<std::string> ReadFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const std::string& bytes) {
    // Creates the info, objects and received folders on first use, so nobody has to prepare them.
    fs::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool IsObjectId(const std::string& text) {
    // The digit check also refuses signs and spaces, which stoull would accept, and the length
    // limit keeps stoull from throwing. Of the ten-digit numbers, 4294967295 passes and 4294967296
    // does not.
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    return std::stoull(text) <= UINT32_MAX;
}

uint16_t PortOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    // Other address families have no port; 0 matches no connected client.
    return 0;
}

// httplib always answers a routed request; to drop a connection without any
// answer, the server side of the client's socket is found and shut down.
void DropConnection(int serverPort, int clientPort) {
    DIR* fds = opendir("/proc/self/fd");
    if (!fds) return;
    while (dirent* entry = readdir(fds)) {
        int fd = atoi(entry->d_name);
        // Skips the standard streams, and also "." and "..", which atoi turns into 0.
        if (fd <= 2) continue;
        sockaddr_storage local{}, peer{};
        socklen_t localSize = sizeof(local), peerSize = sizeof(peer);
        // Plain files fail here and the listening socket fails at getpeername, so only connected
        // sockets get as far as the comparison.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0) continue;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) continue;
        // Client and server may share this process, so both ends can turn up; only the server's
        // end has the server port as its local one. shutdown leaves the descriptor open, because
        // httplib still owns it and will close it.
        if (PortOf(local) == serverPort && PortOf(peer) == clientPort) shutdown(fd, SHUT_RDWR);
    }
    closedir(fds);
}

std::optional<uint64_t> ParseCount(const std::string& text) {
    // Nine digits at most, so the value stays below 1000000000 and fits an int where a status is
    // made of it.
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return std::stoull(text);
}

std::string Flag(bool value) { return value ? "1" : "0"; }

// The file a received body is kept in: the page's stem ("report" for the
// update report, which is posted to the information page) and its number.
std::string ReceivedFileName(const RecordedRequest& request, size_t number) {
    std::string stem =
        request.page == "getinfo.aspx" ? "report" : request.page.substr(0, request.page.find('.'));
    char digits[16];
    // Zero padding makes the names sort by arrival: the seventh body, if posted to posttrace.aspx,
    // becomes "posttrace-000007.xml".
    std::snprintf(digits, sizeof(digits), "%06zu", number);
    return stem + "-" + digits + ".xml";
}

bool IsPostedPage(const std::string& page) {
    // getinfo.aspx serves both ways: a GET asks for information, a POST delivers the report.
    return page == "posttrace.aspx" || page == "postscandata.aspx" || page == "getinfo.aspx";
}

}  // namespace

std::string BuildInfoReply(const std::string& attributeName, const OfferedOptions& options,
                           const std::vector<OfferedObject>& objects) {
    std::string reply =
        "<response><attribute " + Zuv::Service::AttributePair("name", attributeName) +
        "/><options><offlineUpdate>" + Flag(options.offlineUpdate) +
        "</offlineUpdate><allowScanning>" + Flag(options.allowScanning) +
        "</allowScanning><needLog>" + Flag(options.needLog) + "</needLog></options><firmware>";
    for (const auto& offered : objects) {
        const auto& object = offered.object;
        // The announced size is that of the written package, not of the object's data, because the
        // package is what SetPackage stores and getobj.aspx sends.
        reply += "<obj " + Zuv::Service::AttributePair("name", object.strName) + "><version>" +
                 std::to_string(object.ulVersion) + "</version><type>" +
                 std::to_string(object.Type) + "</type><objsize>" +
                 std::to_string(Nvx::Hw::FirmwarePackage::Write(object).size()) +
                 "</objsize><elemid>" + std::to_string(offered.elemid) + "</elemid></obj>";
    }
    return reply + "</firmware></response>";
}

std::optional<std::pair<std::string, ServerFault>> ParseServerFault(const std::string& text) {
    // Splits at the last colon: "getobj.aspx:cut=100" gives the page "getobj.aspx" and the kind
    // "cut=100". A text that starts with its only colon has no page and is refused.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    std::string page = text.substr(0, colon);
    std::string kind = text.substr(colon + 1);
    if (kind == "close") return std::make_pair(page, ServerFault::Close());
    if (kind == "redirect") return std::make_pair(page, ServerFault::Redirect("/moved"));
    size_t equals = kind.find('=');
    if (equals == std::string::npos) return std::nullopt;
    std::optional<uint64_t> value = ParseCount(kind.substr(equals + 1));
    if (!value) return std::nullopt;
    std::string name = kind.substr(0, equals);
    // A status out of range, such as 99, matches none of the names below either and ends as no
    // fault.
    if (name == "status" && *value >= 100 && *value <= 999) {
        return std::make_pair(page, ServerFault::Status(static_cast<int>(*value)));
    }
    if (name == "cut") return std::make_pair(page, ServerFault::CutAfter(*value));
    if (name == "short") return std::make_pair(page, ServerFault::ShortBody(*value));
    // A zero pause is refused here, while zero is accepted for cut, short and delay.
    if (name == "trickle" && *value > 0)
        return std::make_pair(page, ServerFault::Trickle(std::chrono::milliseconds(*value)));
    if (name == "delay")
        return std::make_pair(page, ServerFault::Delay(std::chrono::milliseconds(*value)));
    return std::nullopt;
}

bool IsSafeDeviceId(const std::string& deviceId) {
    // The id becomes part of a file name. With no slash among the permitted characters and no dot
    // in front, it cannot name a path outside the folder.
    if (deviceId.empty() || deviceId.size() > 128 || deviceId.front() == '.') return false;
    return std::all_of(deviceId.begin(), deviceId.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.';
    });
}

FakeUpdateServer::FakeUpdateServer(fs::path folder, std::optional<TlsFiles> tls)
    : folder_(std::move(folder)) {
    // The choice between TLS and plain HTTP is fixed here. Unusable certificate files come to
    // light only in Start, through is_valid.
    if (tls) {
        server_ =
            std::make_unique<httplib::SSLServer>(tls->certificate.c_str(), tls->privateKey.c_str());
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        Handle(request, response);
    };
    // The pattern matches every path, so requests for unknown pages are recorded too before Serve
    // answers them with 404.
    server_->Get(".*", handler);
    server_->Post(".*", handler);
}

// Destroying a std::thread that is still joinable would end the process, so the listener is joined
// first.
FakeUpdateServer::~FakeUpdateServer() { Stop(); }

bool FakeUpdateServer::Start(int port) {
    // A client that drops a connection must not take the test process with it.
    signal(SIGPIPE, SIG_IGN);
    if (listener_.joinable() || !server_->is_valid()) return false;
    {
        std::lock_guard guard(lock_);
        // Cleared for a start after a Stop; otherwise every delay would end at once as if the
        // server were stopping.
        stopRequested_ = false;
    }
    if (port == 0) {
        // With port 0 the system picks a free port, which Address then reports.
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) return false;
    } else {
        if (!server_->bind_to_port("127.0.0.1", port)) return false;
        port_ = port;
    }
    // The port is bound before the thread starts, so a failure reaches the caller and port_ is set
    // before any request. The wait that follows matters because httplib's stop does nothing on a
    // server that is not yet running, and a Stop right after Start would then hang in join.
    listener_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void FakeUpdateServer::Stop() {
    {
        std::lock_guard guard(lock_);
        // Set and announced before the server is stopped: a handler sleeping in WaitOrStop would
        // otherwise hold up the join for its whole delay.
        stopRequested_ = true;
    }
    stopping_.notify_all();
    // Makes a second call harmless, such as the destructor's after an explicit Stop.
    if (listener_.joinable()) {
        server_->stop();
        listener_.join();
    }
}

std::string FakeUpdateServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeUpdateServer::SetInfo(const std::string& deviceId, const std::string& reply) {
    // Serve applies the same check to the client's id, so a reply stored under a refused id could
    // never be fetched.
    if (!IsSafeDeviceId(deviceId))
        throw std::invalid_argument("device id cannot name a file: " + deviceId);
    WriteFile(folder_ / "info" / (deviceId + ".xml"), reply);
}

void FakeUpdateServer::SetObject(uint32_t objectId, const std::string& bytes) {
    WriteFile(folder_ / "objects" / (std::to_string(objectId) + ".bin"), bytes);
}

void FakeUpdateServer::SetPackage(uint32_t objectId, const Nvx::Hw::binary_object& object) {
    std::vector<uint8_t> package = Nvx::Hw::FirmwarePackage::Write(object);
    SetObject(objectId, std::string(package.begin(), package.end()));
}

void FakeUpdateServer::Offer(const std::string& deviceId, const std::vector<OfferedObject>& objects,
                             const OfferedOptions& options, const std::string& attributeName) {
    // The objects are stored before the reply that names them, so a client asking in between is
    // not offered an object that is still missing.
    for (const auto& offered : objects) SetPackage(offered.elemid, offered.object);
    SetInfo(deviceId, BuildInfoReply(attributeName, options, objects));
}

void FakeUpdateServer::AddFault(const std::string& page, const ServerFault& fault) {
    std::lock_guard guard(lock_);
    // Each entry serves one request; to fail two requests in a row, add the fault twice.
    faults_.emplace_back(page, fault);
}

void FakeUpdateServer::ClearFaults() {
    std::lock_guard guard(lock_);
    faults_.clear();
}

std::vector<RecordedRequest> FakeUpdateServer::Requests() const {
    std::lock_guard guard(lock_);
    // Returns a copy made under the lock, so the caller can go through it while new requests
    // arrive.
    return requests_;
}

void FakeUpdateServer::ClearRequests() {
    std::lock_guard guard(lock_);
    requests_.clear();
}

bool FakeUpdateServer::WaitForRequest(const std::string& page,
                                      std::chrono::milliseconds limit) const {
    std::unique_lock guard(lock_);
    // The condition is tested before waiting, so a request recorded earlier counts as well. To
    // wait for a new one, call ClearRequests first.
    return requested_.wait_for(guard, limit, [&] {
        return std::any_of(requests_.begin(), requests_.end(),
                           [&](const RecordedRequest& request) { return request.page == page; });
    });
}

std::vector<std::string> FakeUpdateServer::Accepted(const std::string& page) const {
    std::lock_guard guard(lock_);
    std::vector<std::string> bodies;
    for (const auto& request : accepted_)
        if (request.page == page) bodies.push_back(request.body);
    return bodies;
}

void FakeUpdateServer::Receive(const RecordedRequest& request) {
    size_t number = 0;
    {
        std::lock_guard guard(lock_);
        accepted_.push_back(request);
        // Taken under the same lock as the insertion, so two bodies posted at once get different
        // numbers. The count runs across all pages.
        number = accepted_.size();
    }
    WriteFile(folder_ / "received" / ReceivedFileName(request, number), request.body);
}

std::optional<ServerFault> FakeUpdateServer::TakeFault(const std::string& page) {
    std::lock_guard guard(lock_);
    // The oldest matching entry wins, even over a more exact one: if "*" was added before
    // "getobj.aspx", a request for getobj.aspx uses up the "*" entry.
    auto it = std::find_if(faults_.begin(), faults_.end(), [&](const auto& entry) {
        return entry.first == page || entry.first == "*";
    });
    if (it == faults_.end()) return std::nullopt;
    // Copied out first, because erase invalidates the iterator.
    ServerFault fault = it->second;
    faults_.erase(it);
    return fault;
}

bool FakeUpdateServer::WaitOrStop(std::chrono::milliseconds delay) {
    std::unique_lock guard(lock_);
    // True means the whole delay has passed, false that Stop cut it short. The lock is released
    // while waiting, so other requests go on.
    return !stopping_.wait_for(guard, delay, [this] { return stopRequested_; });
}

void FakeUpdateServer::Handle(const httplib::Request& request, httplib::Response& response) {
    RecordedRequest recorded;
    recorded.requestLine = request.method + " " + request.target + " " + request.version;
    recorded.method = request.method;
    // Drops the leading slash: "/getinfo.aspx" is recorded as "getinfo.aspx", the form that faults
    // and WaitForRequest compare with.
    recorded.page = request.path.empty() ? std::string() : request.path.substr(1);
    for (const auto& [name, value] : request.params) recorded.params.emplace(name, value);
    for (const auto& [name, value] : request.headers) {
        // httplib adds these itself; they were not sent by the client.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
            name == "LOCAL_PORT") {
            continue;
        }
        recorded.headers.emplace(name, value);
    }
    recorded.body = request.body;
    {
        std::lock_guard guard(lock_);
        // Recorded before any fault acts, so a test also sees requests that got no answer.
        requests_.push_back(recorded);
    }
    requested_.notify_all();

    std::optional<ServerFault> fault = TakeFault(recorded.page);
    // The delay comes first and can be combined with the faults below. If Stop interrupts it, the
    // handler gives up with 503.
    if (fault && fault->delay.count() > 0 && !WaitOrStop(fault->delay)) {
        response.status = 503;
        return;
    }
    if (fault && fault->closeConnection) {
        DropConnection(port_, request.remote_port);
        return;
    }
    // This and the other early returns skip Serve, so a body posted under such a fault does not
    // appear in Accepted.
    if (fault && fault->status != 0) {
        response.status = fault->status;
        response.set_content("fault " + std::to_string(fault->status), "text/plain");
        return;
    }
    if (fault && !fault->redirectTo.empty()) {
        response.status = 302;
        response.set_header("Location", fault->redirectTo);
        response.set_content("moved", "text/plain");
        return;
    }
    // The faults below only alter a finished answer; a posted body has been accepted by then.
    Serve(recorded, response);
    // The announced length shrinks with the body, so the client sees a complete answer with too
    // little in it. cutAfter instead keeps the full length and breaks off.
    if (fault && fault->shortenTo && *fault->shortenTo < response.body.size())
        response.set_content(response.body.substr(0, *fault->shortenTo),
                             "application/octet-stream");
    if (fault && fault->trickle) {
        // httplib calls the provider after Handle has returned, so the lambda shares ownership of
        // the bytes.
        auto content = std::make_shared<std::string>(response.body);
        response.body.clear();
        response.set_content_provider(content->size(), "application/octet-stream",
                                      [this, content, every = *fault->trickle](
                                          size_t offset, size_t, httplib::DataSink& sink) {
                                          // The first byte goes out at once and each later one
                                          // after a pause: 300 bytes at 10 ms take 299 pauses,
                                          // about 3 seconds. Returning false on Stop ends the
                                          // transfer.
                                          if (offset > 0 && !WaitOrStop(every)) return false;
                                          sink.write(content->data() + offset, 1);
                                          return true;
                                      });
    }
    if (fault && fault->cutAfter) {
        auto content = std::make_shared<std::string>(response.body);
        // With a body of 1000 bytes and a cut at 400, the header announces 1000, 400 are sent, and
        // the call at offset 400 fails. A cut at or beyond the end leaves the body whole.
        size_t cut = std::min(*fault->cutAfter, content->size());
        response.body.clear();
        response.set_content_provider(
            content->size(), "application/octet-stream",
            [content, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                if (offset >= cut)
                    return false;  // ends the connection short of the announced length
                sink.write(content->data() + offset, std::min(length, cut - offset));
                return true;
            });
    }
}

void FakeUpdateServer::Serve(const RecordedRequest& request, httplib::Response& response) {
    auto param = [&](const char* name) {
        auto it = request.params.find(name);
        // A missing parameter reads as empty, which both id checks refuse, so it leads to 400.
        return it == request.params.end() ? std::string() : it->second;
    };
    if (request.method == "POST") {
        if (IsPostedPage(request.page)) {
            Receive(request);
            response.set_content("OK", "text/plain");
        } else {
            response.status = 404;
        }
        return;
    }
    std::optional<std::string> content;
    if (request.page == "getinfo.aspx") {
        std::string deviceId = param("deviceid");
        if (!IsSafeDeviceId(deviceId)) {
            response.status = 400;
            return;
        }
        content = ReadFile(folder_ / "info" / (deviceId + ".xml"));
        // An unknown device gets this stock reply with a normal status, not 404.
        if (!content) content = kMissingFirmwareReply;
        response.set_content(*content, "text/xml");
    } else if (request.page == "getobj.aspx") {
        std::string objectId = param("objid");
        if (!IsSafeDeviceId(param("deviceid")) || !IsObjectId(objectId)) {
            response.status = 400;
            return;
        }
        // Converting to a number and back drops leading zeros, so "007" finds 7.bin, the name
        // SetObject writes.
        content = ReadFile(folder_ / "objects" / (std::to_string(std::stoul(objectId)) + ".bin"));
        if (content) response.set_content(*content, "application/octet-stream");
    }
    // Reached without content for an unknown page or an object that has no file.
    if (!content) response.status = 404;
}

}  // namespace kelm::tools
