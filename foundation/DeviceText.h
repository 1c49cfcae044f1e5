// How the system reads a device's own text (its name, or a serial text that
// holds the name): as UTF-8, else as Windows-1251, in which devices that
// predate UTF-8 name themselves. The agent and the browser control read the
// same device, so they must give the same text for it.
#pragma once

#include <cstddef>
#include <string>

namespace ZR480::Utilities {

// The bytes of a device's name field; a device that keeps a terminator in it
// holds one byte fewer.
inline constexpr std::size_t kDeviceNameField = 32;

// The text made wide; 0x98, which Windows-1251 leaves undefined, becomes
// U+0098. A UTF-8 name that its field cut in the middle of its last character
// loses that character only. Never empty for a text that is not.
std::wstring DeviceTextToWide(const std::string& text);

}  // namespace ZR480::Utilities
