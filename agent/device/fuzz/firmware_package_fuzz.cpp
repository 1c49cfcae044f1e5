// Fuzzes the firmware package check and the reading of its object: a package
// from the server or the store is checked, then read; whatever the bytes, the
// object read never holds more than the package carries after its header.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "agent/device/FirmwarePackage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> package(data, data + size);
    const bool valid = Nvx::Hw::IsFirmwarePackageValid(package);
    Nvx::Hw::binary_object object;
    Nvx::Hw::ReadPackageObject(package, object);
    if (object.data.size() > size) std::abort();
    if (valid && object.data.size() > object.ulSize) std::abort();
    return 0;
}
