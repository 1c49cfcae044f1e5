// The store cleaner's worker thread.
#include "update/store/LocalStoreCleanerThread.h"

#include "foundation/LogClient.h"
#include "foundation/Logger.h"
#include "platform/CrashHandler.h"
#include "update/store/FirmwareLocalStore.h"

namespace Zuv::Service {

namespace {
constexpr unsigned kLogLevel = 88;
}

CLocalStoreCleanerThread::CLocalStoreCleanerThread(int expiryHours, CFirmwareLocalStore* store,
                                                   ZR480::Greyfin::ILogClient* logger,
                                                   const StoreTiming& timing)
    : expiry_(expiryHours), store_(store), logger_(logger), timing_(timing) {}

CLocalStoreCleanerThread::~CLocalStoreCleanerThread() { Stop(); }

void CLocalStoreCleanerThread::Start() {
    std::lock_guard control(controlLock_);
    // A worker that ended by an exception is still joinable, so Start does nothing until Stop has
    // joined it.
    if (worker_.joinable()) return;
    // A signal left from a worker that ended on its own must not end the new one.
    stopEvent_.Reset();
    worker_ = std::thread(&CLocalStoreCleanerThread::_worker, this);
}

void CLocalStoreCleanerThread::Stop() {
    std::lock_guard control(controlLock_);
    if (!worker_.joinable()) return;
    // The event stays set until a wait takes it, so a signal sent during a pass is not lost: the
    // pass finishes, then the wait ends the loop.
    stopEvent_.Set();
    // Joins with controlLock_ held, so nothing the worker runs may call Start or Stop on this
    // object.
    worker_.join();
}

void CLocalStoreCleanerThread::SetExpiry(int expiryHours) {
    std::lock_guard guard(lock_);
    expiry_ = expiryHours;
}

void CLocalStoreCleanerThread::_worker() {
    platform::CrashHandlerThread crashReport;
    if (logger_)
        logger_->Trace(kLogLevel, "Zuv::Service::CLocalStoreCleanerThread::_worker() - started");
    // The try encloses the whole loop, so an exception from a pass ends the worker, not just that
    // pass.
    try {
        do {
            int expiry;
            {
                // Copied so that lock_ is free during the pass; a SetExpiry made meanwhile counts
                // from the next one.
                std::lock_guard guard(lock_);
                expiry = expiry_;
            }
            store_->Clear(expiry);
            ZR480::Greyfin::PurgeLogFolder();
        } while (platform::WaitAny({stopEvent_}, timing_.CleanerPeriod()) ==
                 platform::kWaitTimeout);
    } catch (const std::exception& e) {
        if (logger_)
            logger_->Warning(
                kLogLevel, "Zuv::Service::CLocalStoreCleanerThread::_worker() - ex: %s", e.what());
    }
}

}  // namespace Zuv::Service
