/*
 * Splits a comma-separated list of name=milliseconds pairs into a map in one pass, dropping a bad
 * pair without giving up on those after it.
 */
#include "foundation/TimingText.h"

#include <charconv>

namespace ZR480::Utilities {

namespace {

constexpr long kLongestWait = 600000;

}  // namespace

std::map<std::string, std::chrono::milliseconds> ParseTimingPairs(std::string_view text) {
    std::map<std::string, std::chrono::milliseconds> pairs;
    while (!text.empty()) {
        const size_t comma = text.find(',');
        const std::string_view pair = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        const size_t equals = pair.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view digits = pair.substr(equals + 1);
        long value = 0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // from_chars stops at the first character it cannot use, so comparing its end with the end
        // of the value is what refuses "50ms"; an empty value sets the error.
        if (error != std::errc() || end != digits.data() + digits.size() || value < 0 ||
            value > kLongestWait)
            continue;
        pairs[std::string(pair.substr(0, equals))] = std::chrono::milliseconds(value);
    }
    return pairs;
}

}  // namespace ZR480::Utilities
