// The desktop utility's notice pipe as tests see it: serves "ws-kelm-nvx02"
// on a thread of its own, keeps every notification it takes, in order, and
// lets a test wait until a notification it expects has come. Told to hang,
// it takes a notification and then holds the sender without an answer, as a
// busy utility would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/messaging/NamedPipeServer.h"
#include "agent/messaging/NoticeSender.h"
#include "platform/Event.h"

namespace Zuv::Service::testing {

class RecordingNoticeServer {
public:
    enum class Mode { Answer, Hang };

    explicit RecordingNoticeServer(Mode mode = Mode::Answer) : mode_(mode) {
        created_ = server_.Create(kNoticePipeName);
        if (created_) thread_ = std::thread([this] { Serve(); });
    }
    ~RecordingNoticeServer() {
        stop_.Set();
        if (thread_.joinable()) thread_.join();
    }
    RecordingNoticeServer(const RecordingNoticeServer&) = delete;
    RecordingNoticeServer& operator=(const RecordingNoticeServer&) = delete;

    // False when the pipe could not be served (another server has it).
    bool Serving() const { return created_; }

    std::vector<std::string> Received() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return received_;
    }

    // Waits until at least `count` notifications have come; false when the time passes first.
    bool WaitForCount(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return arrived_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
    }

    // Waits until a notification that `match` accepts has come and returns its
    // index; -1 when the time passes first. Searches from `from` on.
    int WaitFor(const std::function<bool(const std::string&)>& match, size_t from = 0,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mutex_);
        int found = -1;
        arrived_.wait_for(lock, timeout, [&] {
            for (size_t i = from; i < received_.size(); ++i) {
                if (match(received_[i])) {
                    found = static_cast<int>(i);
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    void Serve() {
        const StopHandles stops{&stop_};
        for (;;) {
            int index = -1;
            if (!server_.WaitForClient(stops, index)) {
                if (index >= 0 || !server_.IsOpen()) return;
                continue;
            }
            std::string text;
            if (!server_.ReadRequest(text)) continue;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                received_.push_back(std::move(text));
            }
            arrived_.notify_all();
            if (mode_ == Mode::Hang) stop_.Wait();
        }
    }

    const Mode mode_;
    CNamedPipeServer server_;
    bool created_ = false;
    platform::Event stop_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> received_;
    std::thread thread_;
};

}  // namespace Zuv::Service::testing
