// Sends the agent's notifications to the desktop utility: one transaction on
// the utility's notice pipe per notification, on the caller's thread (so that
// one thread's notifications arrive in order) or on a short-lived thread of
// its own when the caller must not wait.
#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Event.h"
#include "shared_messages/PipeNames.h"

namespace Zuv::Service {

// The utility's answer is read into at most this many bytes.
inline constexpr size_t kNoticeAnswerLimit = 2048;

struct NoticeTiming {
    // The whole transaction, a busy utility included; a receiver that hangs
    // cannot hold the sender longer.
    std::chrono::milliseconds deadline{5000};
};

// Sends one notification and waits until the utility has handled it. True
// when it was delivered; `answer` (emptied first) then holds whatever the
// utility wrote back, usually nothing. A missing utility fails at once; a
// lost notification is neither retried nor logged.
bool SendClientNotice(const std::string& text, std::string& answer, NoticeTiming timing = {},
                      platform::Event* stop = nullptr);

class CClientNotifier {
public:
    explicit CClientNotifier(NoticeTiming timing = {}) : timing_(timing) {}
    // Ends the waits of notifications still under way and joins their threads.
    ~CClientNotifier();
    CClientNotifier(const CClientNotifier&) = delete;
    CClientNotifier& operator=(const CClientNotifier&) = delete;

    // With async false: SendClientNotice on this thread, and its result.
    // With async true: true at once; a thread of its own sends a copy of the
    // text, and nobody learns whether it arrived. Throws std::system_error
    // when that thread cannot be started.
    bool Notify(const std::string& text, bool async);

private:
    struct Sender {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void JoinFinished();

    const NoticeTiming timing_;
    platform::Event stop_;
    std::mutex mutex_;
    std::list<Sender> senders_;
};

}  // namespace Zuv::Service
