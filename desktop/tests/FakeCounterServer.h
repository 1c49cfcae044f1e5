// A fake counter web server on loopback for the utility's tests: "/getmodel"
// answers with a canned reply, "/update" serves a package made by the test,
// at once or held part-way until the test lets it go on.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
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
            if (holdAfter_ >= package_.size()) {
                reply.set_content(package_, "application/zip");
                return;
            }
            reply.set_content_provider(package_.size(), "application/zip",
                                       HeldPackage(package_, holdAfter_));
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FakeCounterServer() {
        Release();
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
    // The package's first `bytes` are sent, then the reply waits for
    // Release (or, so that a faulty client cannot hang a test, kHoldLimit).
    void HoldPackageAfter(size_t bytes) {
        std::lock_guard lock(mutex_);
        holdAfter_ = bytes;
    }
    bool Holding() {
        std::lock_guard lock(mutex_);
        return holding_;
    }
    // True once a held reply went on (released, or held for kHoldLimit).
    bool HoldEnded() {
        std::lock_guard lock(mutex_);
        return holdEnded_;
    }
    void Release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        holdChanged_.notify_all();
    }
    std::uint16_t Port() const { return static_cast<std::uint16_t>(port_); }

    static constexpr std::chrono::seconds kHoldLimit{30};

private:
    // Sends the first `hold` bytes of `package`, then holds before the rest.
    httplib::ContentProvider HeldPackage(std::string package, size_t hold) {
        return [this, package = std::move(package), hold](size_t offset, size_t length,
                                                          httplib::DataSink& sink) {
            if (offset < hold)
                return sink.write(package.data() + offset, std::min(length, hold - offset));
            Hold();
            return sink.write(package.data() + offset, length);
        };
    }
    void Hold() {
        std::unique_lock lock(mutex_);
        holding_ = true;
        holdChanged_.wait_for(lock, kHoldLimit, [this] { return released_; });
        holdEnded_ = true;
    }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    int status_ = 200;
    std::string modelReply_;
    std::string package_;
    std::string lastTarget_;
    size_t holdAfter_ = SIZE_MAX;
    std::condition_variable holdChanged_;
    bool holding_ = false;
    bool released_ = false;
    bool holdEnded_ = false;
};

}  // namespace NvxUpdate::testing
