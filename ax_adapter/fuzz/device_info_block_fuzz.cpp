// Fuzzes the control's reader of the device-information block, as the direct
// link's reply and the agent's pipe reply give it: a block of 48 bytes or
// fewer is no record; a record's name stops at its first zero byte within
// its 32 bytes; its serial text is the name, a dash when there is one, and
// "SSS-NNNNNNNN"; and that text always reaches the page as wide text.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ax_adapter/DeviceLink.h"
#include "foundation/DeviceText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto info = AxPraxo::DeviceInfoFromBlock(std::span(data, size));
    if (size < PF_DeviceInfo::kWireSize) {
        if (info) std::abort();
        return 0;
    }
    if (!info) std::abort();
    const std::string name = info->Name();
    if (name.size() > 32 || name.find('\0') != std::string::npos) std::abort();
    const std::string serial = info->SerialText();
    const size_t numberLength = 12;  // "SSS-NNNNNNNN"
    if (serial.size() != name.size() + (name.empty() ? 0 : 1) + numberLength ||
        serial.compare(0, name.size(), name) != 0) {
        std::abort();
    }
    if (ZR480::Utilities::DeviceTextToWide(serial).empty()) std::abort();
    return 0;
}
