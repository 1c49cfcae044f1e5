#include "ax_adapter/DirectLinkTiming.h"

#include <charconv>
#include <cstdlib>

namespace AxPraxo {

DirectLinkTiming DirectLinkTiming::Parse(std::string_view text) {
    DirectLinkTiming timing;
    while (!text.empty()) {
        const size_t comma = text.find(',');
        const std::string_view pair = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        const size_t equals = pair.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view name = pair.substr(0, equals);
        const std::string_view digits = pair.substr(equals + 1);
        long value = 0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (error != std::errc() || end != digits.data() + digits.size() || value < 0 ||
            value > 600000) {
            continue;
        }
        const Milliseconds ms(value);
        if (name == "byte") timing.byteWait = ms;
        if (name == "pause") timing.attemptPause = ms;
        if (name == "attempt") timing.attemptLimit = ms;
        if (name == "write") timing.writeLimit = ms;
        if (name == "pipe") timing.agentPipe = ms;
        if (name == "window") timing.agentWindow = ms;
        if (name == "assign") timing.assignRetry = ms;
    }
    return timing;
}

DirectLinkTiming DirectLinkTiming::FromEnvironment() {
    const char* text = std::getenv("KELM_AX_PRAXO_TIMING");
    return Parse(text ? text : "");
}

}  // namespace AxPraxo
