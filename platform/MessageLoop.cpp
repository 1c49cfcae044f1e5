/*
 * Runs queued tasks on one thread and sleeps in poll on an eventfd while there are none. Post and
 * Quit append to the queue under the mutex and then write to the eventfd; Run resets it, drains
 * the queue and polls again. A signal cannot take the mutex, so its handler sets a flag and writes
 * to the same eventfd, and Run looks at the flag after each drain.
 */
#include "platform/MessageLoop.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace platform {

namespace {

// The loop that signals quit; set before the handlers go in, read by them.
std::atomic<MessageLoop*> g_signalTarget{nullptr};
// The handler works through these two alone; g_signalTarget tells the destructor whether this loop
// still owns them.
std::atomic<int> g_signalWakeFd{-1};
std::atomic<std::atomic<bool>*> g_signalFlag{nullptr};

extern "C" void QuitFromSignal(int) {
    // The handler can interrupt code that is about to look at errno, and write may change it.
    const int savedErrno = errno;
    // The flag is set before the write, so the loop this wakes finds it set.
    if (auto* flag = g_signalFlag.load()) flag->store(true);
    const int fd = g_signalWakeFd.load();
    if (fd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    }
    errno = savedErrno;
}

}  // namespace

MessageLoop::MessageLoop() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

MessageLoop::~MessageLoop() {
    if (g_signalTarget.load() == this) {
        g_signalWakeFd.store(-1);
        g_signalFlag.store(nullptr);
        g_signalTarget.store(nullptr);
    }
    ::close(wakeFd_);
}

void MessageLoop::Wake() {
    const std::uint64_t one = 1;
    // The counter cannot overflow in practice; EAGAIN would mean a wake-up is pending anyway.
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

void MessageLoop::Post(Task task) {
    if (!task) return;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        queue_.push_back(std::move(task));
    }
    Wake();
}

void MessageLoop::Quit() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Queued like a task, so that everything posted earlier still runs first.
        queue_.push_back(Task{});
    }
    Wake();
}

bool MessageLoop::RunPending() {
    for (;;) {
        Task task;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (queue_.empty()) return true;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        if (!task) return false;
        // Runs with the mutex free, so a task may itself call Post or Quit.
        task();
    }
}

void MessageLoop::Run() {
    for (;;) {
        std::uint64_t count;
        // The counter is reset before the queue is drained. A task posted after the drain raises
        // it again and poll returns at once; resetting it after the drain could swallow that
        // wake-up and leave the task lying.
        [[maybe_unused]] auto n = ::read(wakeFd_, &count, sizeof count);
        if (!RunPending()) break;
        if (signalled_.exchange(false)) break;
        pollfd item{wakeFd_, POLLIN, 0};
        if (::poll(&item, 1, -1) < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "poll");
        }
    }
    std::lock_guard<std::mutex> guard(mutex_);
    queue_.clear();
}

void MessageLoop::QuitOnSignals(std::initializer_list<int> signals) {
    // Flag and descriptor are in place before sigaction, as a signal may arrive right after it.
    g_signalFlag.store(&signalled_);
    g_signalWakeFd.store(wakeFd_);
    g_signalTarget.store(this);
    struct sigaction action {};
    action.sa_handler = QuitFromSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : signals) ::sigaction(signal, &action, nullptr);
}

}  // namespace platform
