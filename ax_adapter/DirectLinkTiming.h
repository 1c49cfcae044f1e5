// Every wait of the control in one place: the direct link's per-byte wait,
// attempts and their spacing, the wait for a busy port, and the limits of the
// agent's pipe and window.
// The control reads them from KELM_AX_PRAXO_TIMING when it is set (tests
// shorten them so), as "name=ms" pairs separated by commas, e.g.
// "byte=50,pause=10"; names it does not know and bad numbers are ignored.
#pragma once

#include <chrono>
#include <string_view>

namespace AxPraxo {

using Milliseconds = std::chrono::milliseconds;

struct DirectLinkTiming {
    Milliseconds byteWait{1000};      // "byte": no byte within this ends a read
    Milliseconds attemptPause{1000};  // "pause": before the second and third attempt
    // "attempt": the whole of one attempt's read, so that a port that streams
    // bytes which never make a frame cannot hold a query for ever.
    Milliseconds attemptLimit{2000};
    Milliseconds writeLimit{5000};  // "write": a request must be out by then
    // "pipe": the whole of the agent's device query, which itself waits up to
    // 10 s for a device
    Milliseconds agentPipe{15000};
    Milliseconds agentWindow{5000};  // "window": a message to the agent's window
    // "assign": how often a control that does not assign COM numbers asks
    // again whether it may (when the process that did has ended)
    Milliseconds assignRetry{5000};
    // "busy": how long a port another program holds (another page's query, a
    // scan) is waited for before the query reports it busy; long enough for
    // that program's whole query of a silent port.
    Milliseconds busyWait{10000};
    Milliseconds busyRetry{100};  // "retry": between opens of a busy port
    int attempts = 3;

    // The defaults, changed by the pairs in `text`.
    static DirectLinkTiming Parse(std::string_view text);
    // The defaults, changed by KELM_AX_PRAXO_TIMING.
    static DirectLinkTiming FromEnvironment();
};

}  // namespace AxPraxo
