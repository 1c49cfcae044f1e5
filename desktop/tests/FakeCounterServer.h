// A fake counter web server on loopback for the utility's tests: "/getmodel"
// answers with a canned reply, "/update" serves a package made by the test.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace NvxUpdate::testing {

// Answers "/getmodel" with a canned reply and "/update" with a zip made here.
class FakeCounterServer {
public:
    FakeCounterServer() {
        server_.Get("/getmodel", [this](const httplib::Request& request, httplib::Response& reply) {
            std::lock_guard lock(mutex_);
            lastTarget_ = request.target;
            reply.status = status_;
            reply.set_content(modelReply_, "application/json");
        });
        server_.Get("/update", [this](const httplib::Request& request, httplib::Response& reply) {
            std::lock_guard lock(mutex_);
            lastTarget_ = request.target;
            reply.set_content(package_, "application/zip");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FakeCounterServer() {
        server_.stop();
        thread_.join();
    }

    void Answer(int status, std::string body) {
        std::lock_guard lock(mutex_);
        status_ = status;
        modelReply_ = std::move(body);
    }
    void Serve(std::string package) {
        std::lock_guard lock(mutex_);
        package_ = std::move(package);
    }
    std::string LastTarget() {
        std::lock_guard lock(mutex_);
        return lastTarget_;
    }
    std::uint16_t Port() const { return static_cast<std::uint16_t>(port_); }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    int status_ = 200;
    std::string modelReply_;
    std::string package_;
    std::string lastTarget_;
};

}  // namespace NvxUpdate::testing
