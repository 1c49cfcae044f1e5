// The utility's end of the notice pipe: a thread that serves the pipe, reads
// each notification whole and hands its text on at once, so the agent is
// released as soon as its message is read. The pipe is served from the
// moment Start returns, so a notification sent after it is never lost. The handler runs on the
// listener's thread and must only pass the text on (the dialog queues it to the UI thread).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/Event.h"
#include "shared_messages/PipeNames.h"

namespace Zuv::Service {
class CNamedPipeServer;
}

namespace NvxUpdate {

class CNotificationListener {
public:
    // A notification is a single element; a larger message is refused unread.
    static constexpr size_t kNoticeLimit = 64 * 1024;

    using NoticeHandler = std::function<void(std::string notice)>;
    using FailureHandler = std::function<void()>;

    // onFailure is called (on the listener's thread) when the pipe cannot be
    // served; no notification arrives for the rest of the run then.
    CNotificationListener(NoticeHandler onNotice, FailureHandler onFailure,
                          std::string pipe = Zuv::Service::kNoticePipeName);
    // Sets the stop event and joins the thread.
    ~CNotificationListener();
    CNotificationListener(const CNotificationListener&) = delete;
    CNotificationListener& operator=(const CNotificationListener&) = delete;

    // Serves the pipe, then reads it on the listener's thread. False, with
    // onFailure called, when the pipe cannot be served.
    bool Start();

private:
    void Listen();

    NoticeHandler onNotice_;
    FailureHandler onFailure_;
    const std::string pipe_;
    platform::Event stop_;
    std::unique_ptr<Zuv::Service::CNamedPipeServer> server_;
    std::thread thread_;
};

}  // namespace NvxUpdate
