// Lets a test lose the race for a folder at will: the next create of the
// armed path finds the folder already there, as if another process had made
// it between the caller's check and its create.
#pragma once

#include <filesystem>

namespace foundation_testing {

void MakeBeforeNextCreate(const std::filesystem::path& folder);

}  // namespace foundation_testing
