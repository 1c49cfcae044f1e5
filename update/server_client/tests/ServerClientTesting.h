// Shared pieces of the update-server client tests: a fresh folder per test,
// short request timings, and a raw HTTP peer that records the exact bytes of
// each request and answers with a canned reply.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/TestSandbox.h"
#include "update/server_client/HttpTimings.h"

namespace testing_support {

// The user folders point inside, and loopback requests never go through a
// proxy the machine may have set.
class TempFolder : public platform::testing::TestSandbox {
public:
    TempFolder() : TestSandbox("kelm-http", UserFolders::Inside) {
        setenv("no_proxy", "127.0.0.1,localhost", 1);
    }
};

// Timings short enough for tests; the previous timings come back on destruction.
class ShortTimings {
public:
    explicit ShortTimings(Zuv::Service::HttpTimings timings = Fast());
    ~ShortTimings();
    static Zuv::Service::HttpTimings Fast();

private:
    Zuv::Service::HttpTimings saved_;
};

// Accepts connections on 127.0.0.1, reads one request from each (headers and
// a Content-Length body), records it byte for byte and sends `reply`.
class RawHttpPeer {
public:
    explicit RawHttpPeer(std::string reply);
    ~RawHttpPeer();
    int Port() const { return port_; }
    std::vector<std::string> Requests() const;

private:
    void Serve();

    std::string reply_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// A loopback port that refuses connections for as long as the object lives:
// it is bound but not listening, so no other test's server can take it.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// ASCII text (addresses, ports, ids) as the wide text the client takes.
inline std::wstring Wide(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

}  // namespace testing_support
