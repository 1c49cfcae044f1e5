// Fuzz target: the UIN request reader on any bytes an outside program may send.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/pipes/DevicePipes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string request(reinterpret_cast<const char*>(data), size);
    (void)Zuv::Service::ReadRequestUin(request);
    return 0;
}
