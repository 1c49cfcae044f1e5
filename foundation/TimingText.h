// Waits given as text, for programs that let tests shorten them through the
// environment: "name=ms" pairs separated by commas, e.g. "byte=50,pause=10".
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

namespace ZR480::Utilities {

// The pairs of `text` by name. A pair without "=", or whose value is not a
// whole number of milliseconds from 0 to 600000, is left out; a later pair
// of the same name wins.
std::map<std::string, std::chrono::milliseconds> ParseTimingPairs(std::string_view text);

}  // namespace ZR480::Utilities
