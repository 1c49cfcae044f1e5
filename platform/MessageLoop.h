// The main thread's event loop: what the hidden window's message loop is on
// other systems. Any thread posts work to it and goes on at once; the loop
// runs the posted work in order on the thread that called Run, until a quit.
// A quit asked for by a signal (SIGTERM, SIGINT) goes through the same road.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>

namespace platform {

class MessageLoop {
public:
    using Task = std::function<void()>;

    MessageLoop();
    ~MessageLoop();
    MessageLoop(const MessageLoop&) = delete;
    MessageLoop& operator=(const MessageLoop&) = delete;

    // Queues `task` to run on the loop's thread after everything posted
    // before it. Never waits for the loop. Work posted after a quit is dropped
    // unread when the loop ends.
    void Post(Task task);
    // Ends Run once the work posted before the quit has run.
    void Quit();

    // Runs posted work until a quit; returns at once when a quit came before.
    void Run();

    // From now on the given signals quit this loop (the last loop to ask owns
    // them); the handler only writes to a descriptor, as a handler must.
    void QuitOnSignals(std::initializer_list<int> signals);

private:
    bool RunPending();  // false once the quit mark was reached
    void Wake();

    int wakeFd_;
    std::mutex mutex_;
    std::deque<Task> queue_;  // an empty task marks the quit
    std::atomic<bool> signalled_{false};
};

}  // namespace platform
