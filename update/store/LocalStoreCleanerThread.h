// The thread that keeps the local firmware store and the log folder small: a
// pass at once when started, then one per period (an hour) until stopped.
// Tasks that work on the store stop it first and start it again when done,
// which runs a fresh pass at once.
#pragma once

#include <mutex>
#include <thread>

#include "platform/Event.h"
#include "update/store/StoreTiming.h"

namespace ZR480::Greyfin {
class ILogClient;
}

namespace Zuv::Service {

class CFirmwareLocalStore;

class CLocalStoreCleanerThread {
public:
    // Throws std::system_error when the stop event cannot be created.
    CLocalStoreCleanerThread(int expiryHours, CFirmwareLocalStore* store,
                             ZR480::Greyfin::ILogClient* logger,
                             const StoreTiming& timing = DefaultStoreTiming());
    CLocalStoreCleanerThread(const CLocalStoreCleanerThread&) = delete;
    CLocalStoreCleanerThread& operator=(const CLocalStoreCleanerThread&) = delete;
    // Stops and joins the worker when one is held.
    ~CLocalStoreCleanerThread();

    // Starts the worker unless one is held; a held worker is left alone.
    void Start();
    // Signals the worker and waits for it to end; afterwards none is held.
    void Stop();

    // Taken by the worker before each pass.
    void SetExpiry(int expiryHours);

private:
    void _worker();

    std::mutex lock_;  // guards expiry_
    std::thread worker_;
    platform::Event stopEvent_{platform::Event::Mode::AutoReset, false};
    int expiry_;
    CFirmwareLocalStore* store_;
    ZR480::Greyfin::ILogClient* logger_;
    const StoreTiming& timing_;
    // Serialises Start and Stop, which tasks and the service object call from
    // different threads.
    std::mutex controlLock_;
};

}  // namespace Zuv::Service
