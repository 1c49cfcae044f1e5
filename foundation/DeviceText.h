// How the system reads a device's own text (its name, or a serial text that
// holds the name): as UTF-8, else as Windows-1251, in which devices that
// predate UTF-8 name themselves. The agent and the browser control read the
// same device, so they must give the same text for it.
#pragma once

#include <string>

namespace ZR480::Utilities {

// The text made wide; 0x98, which Windows-1251 leaves undefined, becomes
// U+0098. Never empty for a text that is not.
std::wstring DeviceTextToWide(const std::string& text);

}  // namespace ZR480::Utilities
