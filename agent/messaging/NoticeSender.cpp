/*
 * Delivers notification texts over the notice pipe, on the caller's thread or on a thread per
 * notification. Threads are listed under the mutex; each raises its flag when its send is over,
 * and the next asynchronous call joins the finished ones.
 */
#include "agent/messaging/NoticeSender.h"

#include "platform/CrashHandler.h"
#include "platform/NamedPipe.h"

namespace Zuv::Service {

bool SendClientNotice(const std::string& text, std::string& answer, NoticeTiming timing,
                      platform::Event* stop) {
    answer.clear();
    const auto result = platform::CallPipe(kNoticePipeName, text, answer, kNoticeAnswerLimit,
                                           timing.deadline, stop);
    // The utility usually answers by ending the connection once it has handled
    // the notification: that is a delivery too.
    return result == platform::PipeCall::Reply || result == platform::PipeCall::NoReply;
}

CClientNotifier::~CClientNotifier() {
    // Set before the joins, or each could last until the send's deadline, 5 s by default.
    stop_.Set();
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto& sender : senders_) sender.thread.join();
}

bool CClientNotifier::Notify(const std::string& text, bool async) {
    if (!async) {
        std::string answer;
        return SendClientNotice(text, answer, timing_, &stop_);
    }
    std::lock_guard<std::mutex> guard(mutex_);
    JoinFinished();
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Text and flag are captured by value since both outlive the call; the destructor's joins keep
    // `this` valid.
    std::thread thread([this, text, done] {
        platform::CrashHandlerThread crashReport;
        std::string answer;
        SendClientNotice(text, answer, timing_, &stop_);
        *done = true;
    });
    senders_.push_back({std::move(thread), std::move(done)});
    return true;
}

// The caller holds mutex_.
void CClientNotifier::JoinFinished() {
    for (auto it = senders_.begin(); it != senders_.end();) {
        if (*it->done) {
            it->thread.join();
            it = senders_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace Zuv::Service
