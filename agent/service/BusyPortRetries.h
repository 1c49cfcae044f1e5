// Ports the agent could not open because another program held them (a page's
// device adapter, a terminal): each is tried again after a pause that doubles
// up to a longest one, until a bound counted from the first refusal. A port
// that goes away, or that opened, is forgotten.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/Clock.h"
#include "platform/Event.h"

namespace Zuv::Service {

struct BusyPortTiming {
    std::chrono::milliseconds firstPause{500};
    std::chrono::milliseconds longestPause{8000};
    // No try is planned once the port has been refused for this long.
    std::chrono::milliseconds giveUpAfter{120000};
};

class CBusyPortRetries {
public:
    // `retry` runs on the class's own thread, once per planned try.
    CBusyPortRetries(BusyPortTiming timing, std::function<void(const std::wstring&)> retry);
    // Stops and joins the thread.
    ~CBusyPortRetries();
    CBusyPortRetries(const CBusyPortRetries&) = delete;
    CBusyPortRetries& operator=(const CBusyPortRetries&) = delete;

    // Plans the next try of a port that was just refused as busy (a try
    // already planned stays). False, and the port is forgotten, once the
    // bound has passed; false after Stop.
    bool Schedule(const std::wstring& port);
    // No further try of the port.
    void Forget(const std::wstring& port);
    // Ends the thread; later calls plan nothing.
    void Stop();

private:
    struct Refusals {
        platform::SteadyClock::time_point first;
        std::chrono::milliseconds pause{0};
        std::optional<platform::SteadyClock::time_point> due;  // none while a try runs
    };

    void _thread_fn();

    const BusyPortTiming timing_;
    const std::function<void(const std::wstring&)> retry_;
    std::mutex mutex_;
    std::map<std::wstring, Refusals> ports_;
    bool stopped_ = false;
    platform::Event wake_{platform::Event::Mode::AutoReset, false};
    platform::Event stop_{platform::Event::Mode::ManualReset, false};
    // Started by the first refusal: most agents never need it.
    std::thread thread_;
};

}  // namespace Zuv::Service
