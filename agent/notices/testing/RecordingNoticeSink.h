// A notice sink for tests: keeps a copy of every task notice and every
// notification text it is given, in arrival order, and lets a test wait until
// what it expects has arrived. Serves device and server tasks alike.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/notices/TaskNotice.h"

namespace Zuv::Service::testing {

class RecordingNoticeSink final : public Praxo::IOnDeviceTaskNotice, public IServiceTaskNotice {
public:
    enum class Slot { Device, Service };

    struct Entry {
        Slot slot;
        std::shared_ptr<const task_notice> notice;  // null for a notification text
        std::string text;                           // the text given to Notify
        bool async = false;
    };

    void OnDeviceTaskNotice(const task_notice* notice) override { Take(Slot::Device, notice); }
    void OnServiceTaskNotice(const task_notice* notice) override { Take(Slot::Service, notice); }
    bool Notify(const std::string& text, bool async) override {
        Add(Entry{Slot::Device, nullptr, text, async});
        std::function<void(const std::string&)> callback;
        {
            std::lock_guard lock(mutex_);
            callback = onText_;
        }
        if (callback) callback(text);
        return true;
    }

    // Called with every notice on the sender's thread, after it was recorded.
    void OnEachNotice(std::function<void(const task_notice&)> callback) {
        std::lock_guard lock(mutex_);
        onNotice_ = std::move(callback);
    }

    // Called with every notification text on the sender's thread, after it was recorded.
    void OnEachText(std::function<void(const std::string&)> callback) {
        std::lock_guard lock(mutex_);
        onText_ = std::move(callback);
    }

    // Makes every later notice raise, as a faulty receiver would (it is still recorded).
    void ThrowOnNotice(bool on) {
        std::lock_guard lock(mutex_);
        throwOnNotice_ = on;
    }

    std::vector<Entry> Entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // The notices only, in arrival order.
    std::vector<std::shared_ptr<const task_notice>> Notices() const {
        std::vector<std::shared_ptr<const task_notice>> notices;
        for (const Entry& e : Entries())
            if (e.notice) notices.push_back(e.notice);
        return notices;
    }
    // The notices of one variant, in arrival order.
    template <class Variant>
    std::vector<std::shared_ptr<const Variant>> NoticesOf() const {
        std::vector<std::shared_ptr<const Variant>> found;
        for (const auto& n : Notices())
            if (auto v = std::dynamic_pointer_cast<const Variant>(n)) found.push_back(v);
        return found;
    }
    // The notification texts only, in arrival order.
    std::vector<std::string> Texts() const {
        std::vector<std::string> texts;
        for (const Entry& e : Entries())
            if (!e.notice) texts.push_back(e.text);
        return texts;
    }

    // Waits until `done` holds for the entries so far; false when the time passes first.
    bool WaitUntil(const std::function<bool(const std::vector<Entry>&)>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return done(entries_); });
    }
    bool WaitForCount(size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        return WaitUntil([count](const std::vector<Entry>& e) { return e.size() >= count; },
                         timeout);
    }

private:
    void Take(Slot slot, const task_notice* notice) {
        if (!notice) return;
        bool raise = false;
        std::function<void(const task_notice&)> callback;
        {
            std::lock_guard lock(mutex_);
            entries_.push_back(
                Entry{slot, std::shared_ptr<const task_notice>(notice->Clone()), {}, false});
            raise = throwOnNotice_;
            callback = onNotice_;
        }
        changed_.notify_all();
        if (callback) callback(*notice);
        if (raise) throw std::runtime_error("the receiver of the notice failed");
    }
    void Add(Entry entry) {
        {
            std::lock_guard lock(mutex_);
            entries_.push_back(std::move(entry));
        }
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Entry> entries_;
    bool throwOnNotice_ = false;
    std::function<void(const task_notice&)> onNotice_;
    std::function<void(const std::string&)> onText_;
};

}  // namespace Zuv::Service::testing
