// Feeds arbitrary bytes to the add_other_device reader, which must never throw
// or crash whatever it is given.
#include <cstddef>
#include <cstdint>
#include <string>

#include "shared_messages/OtherDeviceRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Zuv::Service::ParseAddOtherDevice(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
