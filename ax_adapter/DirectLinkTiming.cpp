/*
 * Builds the control's waits from the defaults and the `name=ms` pairs of a text or the
 * environment.
 */
#include "ax_adapter/DirectLinkTiming.h"

#include <cstdlib>

#include "foundation/TimingText.h"

namespace AxPraxo {

// `byte=50,pause=10` gives byteWait 50 ms and attemptPause 10 ms and leaves the rest at their
// defaults. `attempts` has no name here, so it stays at 3.
DirectLinkTiming DirectLinkTiming::Parse(std::string_view text) {
    DirectLinkTiming timing;
    for (const auto& [name, ms] : ZR480::Utilities::ParseTimingPairs(text)) {
        if (name == "byte") timing.byteWait = ms;
        if (name == "pause") timing.attemptPause = ms;
        if (name == "attempt") timing.attemptLimit = ms;
        if (name == "write") timing.writeLimit = ms;
        if (name == "pipe") timing.agentPipe = ms;
        if (name == "window") timing.agentWindow = ms;
        if (name == "assign") timing.assignRetry = ms;
        if (name == "busy") timing.busyWait = ms;
        if (name == "retry") timing.busyRetry = ms;
    }
    return timing;
}

DirectLinkTiming DirectLinkTiming::FromEnvironment() {
    const char* text = std::getenv("KELM_AX_PRAXO_TIMING");
    return Parse(text ? text : "");
}

}  // namespace AxPraxo
