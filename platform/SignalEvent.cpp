/*
 * Passes the event to the signal handler through one atomic pointer, stored before the handlers
 * are installed so that the first signal already finds it.
 */
#include "platform/SignalEvent.h"

#include <signal.h>

#include <atomic>

namespace platform {
namespace {

std::atomic<Event*> g_signalEvent{nullptr};

extern "C" void SetSignalEvent(int) {
    if (Event* event = g_signalEvent.load()) event->Set();
}

}  // namespace

void SetEventOnSignals(Event& event, std::initializer_list<int> signals) {
    g_signalEvent.store(&event);
    struct sigaction action {};
    action.sa_handler = SetSignalEvent;
    sigemptyset(&action.sa_mask);
    for (int signal : signals) ::sigaction(signal, &action, nullptr);
}

}  // namespace platform
