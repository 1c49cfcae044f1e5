// Keeps the local store's cleaner thread stopped while a task works on the
// store, and starts it again however the task ends, which runs a fresh purge
// at once.
#pragma once

#include "update/store/LocalStoreCleanerThread.h"

namespace Zuv::Service {

class CCleanerHold {
public:
    // cleaner is not owned and may be null (then nothing is held).
    explicit CCleanerHold(CLocalStoreCleanerThread* cleaner) : cleaner_(cleaner) {
        if (cleaner_) cleaner_->Stop();
    }
    ~CCleanerHold() {
        try {
            if (cleaner_) cleaner_->Start();
        } catch (...) {
            // A thread that cannot be started now is started by the next task.
        }
    }
    CCleanerHold(const CCleanerHold&) = delete;
    CCleanerHold& operator=(const CCleanerHold&) = delete;

private:
    CLocalStoreCleanerThread* cleaner_;
};

}  // namespace Zuv::Service
