// How long firmware stays in the local store, in hours, as the agent reads it
// at start-up from the registry value "FirmwareExpirationDate".
#pragma once

#include <optional>
#include <string>

namespace Zuv::Service {

inline constexpr int kDefaultExpirationHours = 24;
inline constexpr int kLongestExpirationHours = 48;

// The hours a registry text gives: the decimal number it starts with (0 when
// it starts with none); a number outside 0 to 48 gives 48. No value gives 24.
int ExpirationHoursFrom(const std::optional<std::wstring>& value);

// "FirmwareExpirationDate" under the agent's key, read as above.
int ReadFirmwareExpirationHours();

}  // namespace Zuv::Service
