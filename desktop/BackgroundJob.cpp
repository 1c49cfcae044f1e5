// Background steps on the application's thread pool.
#include "desktop/BackgroundJob.h"

#include <QMetaObject>
#include <QObject>
#include <QThreadPool>
#include <mutex>
#include <utility>

namespace NvxUpdate {

struct CBackgroundJob::shared_state {
    // What the step sees: told by Stop and Cancel.
    std::atomic<bool> cancelled{false};
    // Held while the outcome is posted: once Cancel has taken it, the
    // receiver (which may be about to go) is never posted to again. Only
    // Cancel, on the receiver's thread, clears it.
    std::mutex lock;
    QObject* receiver = nullptr;
};

CBackgroundJob::CBackgroundJob(QObject* receiver) : receiver_(receiver) {}

CBackgroundJob::~CBackgroundJob() { Cancel(); }

void CBackgroundJob::Start(Step step) {
    Cancel();
    auto state = std::make_shared<shared_state>();
    state->receiver = receiver_;
    current_ = state;
    QThreadPool::globalInstance()->start([state, step = std::move(step)] {
        Outcome outcome = step(state->cancelled);
        std::lock_guard guard(state->lock);
        if (!outcome || !state->receiver) return;
        QMetaObject::invokeMethod(
            state->receiver,
            [state, outcome = std::move(outcome)] {
                // On the receiver's thread, as Cancel: an outcome posted before it is dropped.
                if (state->receiver) outcome();
            },
            Qt::QueuedConnection);
    });
}

void CBackgroundJob::Stop() {
    if (current_) current_->cancelled = true;
}

void CBackgroundJob::Cancel() {
    if (!current_) return;
    {
        std::lock_guard guard(current_->lock);
        current_->cancelled = true;
        current_->receiver = nullptr;
    }
    current_.reset();
}

}  // namespace NvxUpdate
