// Fuzzes the reader of the registry text "FirmwareExpirationDate", which any
// program or user may have written: whatever the text, the hours stay within
// what the store accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/program/ExpirationHours.h"
#include "foundation/TextUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::wstring text = ZR480::Utilities::FromUtf8(reinterpret_cast<const char*>(data), size);
    const int hours = Zuv::Service::ExpirationHoursFrom(text);
    if (hours < 0 || hours > Zuv::Service::kLongestExpirationHours) std::abort();
    return 0;
}
