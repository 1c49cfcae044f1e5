// Ends a program's wait on a signal: each of `signals` (SIGINT, SIGTERM, ...)
// sets `event` from then on. Setting an event is one write to an eventfd,
// which a signal handler may do. One event serves the process; a later call
// replaces it, and the event must outlive every signal it may get.
#pragma once

#include <initializer_list>

#include "platform/Event.h"

namespace platform {

void SetEventOnSignals(Event& event, std::initializer_list<int> signals);

}  // namespace platform
